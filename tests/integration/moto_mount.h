// MotoMount: a test fixture that runs `kvfs --mount <id> --foreground` (the
// engine's own mounted mode, as a MountedEngine) for an S3 drive on
// moto_server in a temporary home, and reads and writes objects on the peer
// with the drive's own signed requests. The engine's output goes to a log
// whose "KESTRUNE_STATUS:Up to date" lines tell when the queue drained.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "fakes/fake_s3_drive.h"
#include "integration/mounted_engine.h"
#include "support/test_support.h"

namespace orbisk_test::moto_mount {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kDrive = "mountdrive";
inline const std::string kName = "Mount Test";
inline const std::string kBucket = "mntbucket";
inline const std::string kAccess = "AKIDMOUNT";
inline const std::string kSecret = "secret-of-the-mount-drive";

using orbisk_test::fuse_unusable;

class MotoMount : public ::testing::Test {
protected:
    static inline orbisk_test::Peer* peer = nullptr;
    static inline orbisk_test::TempDir* home = nullptr;
    static inline std::string endpoint;
    static inline std::string skip;
    static inline orbisk_test::MountedEngine* engine = nullptr;
    static inline fs::path mnt;
    static inline fs::path log;

    static void SetUpTestSuite() {
        skip = fuse_unusable();
        if (!skip.empty()) return;
        peer = new orbisk_test::Peer("moto");
        if (!peer->available()) {
            skip = peer->skip_reason();
            return;
        }
        endpoint = peer->setting("ENDPOINT");
        home = new orbisk_test::TempDir();
        setenv("HOME", home->str().c_str(), 1);
        setenv("XDG_DATA_HOME", (home->path() / "data").c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");
        const auto made = orbisk_test::plain_request("PUT", endpoint + "/" + kBucket);
        if (made.status != 200) {
            skip = "the bucket could not be made: " + std::to_string(made.status);
            return;
        }
        fs::create_directories(home->path() / "data" / "Orbisk");
        const nlohmann::json records = nlohmann::json::array(
            {{{"name", kName}, {"id", kDrive}, {"type", "s3"}, {"host", endpoint}, {"username", kAccess}}});
        std::ofstream(home->path() / "data" / "Orbisk" / "favorites.json") << records.dump();
        log = home->path() / "kvfs.log";
        engine = new orbisk_test::MountedEngine(home->path(), kDrive, kName, log.string());
        mnt = engine->mount();
        const std::string why = start_engine();
        if (!why.empty()) skip = why;
    }

    static void TearDownTestSuite() {
        // Stops the engine; a mount left by a failed start is cleared.
        delete engine;
        engine = nullptr;
        delete peer;
        peer = nullptr;
        delete home;
        home = nullptr;
    }

    void SetUp() override {
        if (!skip.empty()) GTEST_SKIP() << skip;
    }

    // Starts the engine and waits until the bucket shows in the mounted
    // folder; why not, or "".
    static std::string start_engine() { return engine->start(kSecret, mnt / kBucket); }
    static void stop_engine(int sig) { engine->stop(sig); }
    static size_t up_to_date_count() { return engine->up_to_date_count(); }
    // Waits for the queue to report it drained after `before` reports.
    static bool settled_after(size_t before) { return engine->settled_after(before); }

    static std::unique_ptr<S3Connection> s3(orbisk_test::MemoryKeychain& keychain) {
        return orbisk_test::make_s3_drive(keychain, endpoint, kAccess, kSecret);
    }
    // The object's bytes on the peer, read with the drive's signed requests;
    // nothing when it is not there.
    static std::optional<std::string> on_peer(const std::string& key) {
        orbisk_test::MemoryKeychain keychain;
        return orbisk_test::fetch_object(*s3(keychain), kBucket, key);
    }
    static bool put_on_peer(const std::string& key, const std::string& bytes) {
        orbisk_test::MemoryKeychain keychain;
        return orbisk_test::put_object(*s3(keychain), kBucket, key, bytes);
    }
    static void write_file(const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    static fs::path in_bucket(const std::string& name) { return mnt / kBucket / name; }
};

} // namespace orbisk_test::moto_mount

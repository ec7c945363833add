// MotoMount: a test fixture that runs `kvfs --mount <id> --foreground` (the
// engine's own mounted mode) for an S3 drive on moto_server in a temporary
// home, with the secret on standard input, and reads and writes objects on
// the peer with the drive's own signed requests. The engine's output goes to
// a log whose "KESTRUNE_STATUS:Up to date" lines tell when the queue drained.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_s3_drive.h"
#include "integration/mounted_engine.h"
#include "support/test_support.h"

extern char** environ;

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
    static inline pid_t engine = -1;
    static inline int engine_stdin = -1;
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
        mnt = home->path() / "CloudStorage" / "Orbisk-MountTest";
        log = home->path() / "kvfs.log";
        const std::string why = start_engine();
        if (!why.empty()) skip = why;
    }

    static void TearDownTestSuite() {
        stop_engine(SIGTERM);
        // A mount left by a failed start is cleared; a stopped engine unmounted itself.
        struct stat st {};
        if (!mnt.empty() && ::stat(mnt.c_str(), &st) != 0 && errno == ENOTCONN) {
            orbisk_test::run_on_path({"fusermount3", "-u", "-z", mnt.string()});
        }
        delete peer;
        peer = nullptr;
        delete home;
        home = nullptr;
    }

    void SetUp() override {
        if (!skip.empty()) GTEST_SKIP() << skip;
    }

    // Starts `kvfs --mount` with the secret on its standard input, its output
    // appended to the log; its process id, or -1. *secretPipe keeps the input
    // open (the engine reads it while it runs).
    static pid_t spawn_engine(int* secretPipe) {
        int in[2];
        if (::pipe(in) != 0) return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::string kvfs = program_path("kvfs");
        std::vector<std::string> args{kvfs, "--mount", kDrive, "--foreground"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, kvfs.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        if (rc != 0) {
            ::close(in[1]);
            return -1;
        }
        const std::string line = kSecret + "\n";
        if (::write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(in[1]);
            return -1;
        }
        *secretPipe = in[1];
        return pid;
    }

    // Starts the engine and waits until the bucket shows in the mounted
    // folder; why not, or "".
    static std::string start_engine() {
        engine = spawn_engine(&engine_stdin);
        if (engine < 0) return "kvfs could not be started";
        if (!wait_until([] { return list_dir(mnt).count(kBucket) != 0; }, 30s)) {
            return "the drive was not mounted; log:\n" + read_file(log);
        }
        return "";
    }

    static void stop_engine(int sig) {
        if (engine > 0) {
            ::kill(engine, sig);
            int status = 0;
            ::waitpid(engine, &status, 0);
            engine = -1;
        }
        if (engine_stdin >= 0) ::close(engine_stdin);
        engine_stdin = -1;
    }

    static size_t up_to_date_count() {
        const std::string text = read_file(log);
        const std::string line = kDrive + ":KESTRUNE_STATUS:Up to date";
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    }
    // Waits for the queue to report it drained after `before` reports.
    static bool settled_after(size_t before) {
        return wait_until([before] { return up_to_date_count() > before; }, 60s);
    }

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

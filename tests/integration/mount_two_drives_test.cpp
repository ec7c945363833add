// Two S3 drives on one moto_server mounted at two folders by one process,
// each through a FUSE session of its own over its own file-operation layer,
// database and refresher, wired as the engine wires them but without the
// engine. A file written through each mount reads back through it, stays
// local to its own drive while the write-back queues are held, and once the
// queues run lands in its own bucket only and reads through the other mount.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "cache/files_db.h"
#include "core/logging.h"
#include "engine/repo.h"
#include "fakes/fake_s3_drive.h"
#include "integration/mounted_engine.h"
#include "mount/fuse_mount.h"
#include "mount/working_copy.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbisk_test::read_file;
using orbisk_test::wait_until;

const std::string kAccess = "AKIDTWODRIVES";
const std::string kSecret = "secret-of-two-drives";

// One drive mounted in this process: backend, database, file-operation
// layer and refresher in a cache folder of its own, served at `mount`.
// The write-back queue waits until start_queue.
class Drive {
public:
    Drive(const std::string& id, const std::string& endpoint, orbisk_test::MemoryKeychain& keychain)
        : s3_(orbisk_test::make_s3_drive(keychain, endpoint, kAccess, kSecret, {{"id", id}})),
          mount_(root_.path() / "mnt") {
        const std::string cache = (root_.path() / "cache").string();
        fs::create_directories(cache);
        fs::create_directories(mount_);
        const std::map<std::string, std::string> options{{"id", id}, {"type", "s3"}};
        db_ = std::make_unique<FilesDB>(cache, std::wstring(), cache + "/", mount_.string(), nullptr, options);
        db_->set_connection(s3_.get());
        files_ = std::make_unique<WorkingCopy>(cache, std::wstring(), db_.get(), options);
        files_->set_connection(s3_.get());
        repo_ = std::make_unique<Repo>(cache, std::wstring(), mount_.string(), db_.get());
        repo_->set_working_copy(files_.get());
        repo_->set_connection(s3_.get());
        repo_->set_drive(id, s3_->server_name());
        drive_ = std::make_unique<orbisk::mount::MountedDrive>(orbisk::mount::MountedDrive{*files_, {}, {}, {}, {}, {}});
        drive_->pull_folder = [this](const char* folder) { return repo_->pull(folder); };
        drive_->ended = [this] {
            repo_->stop_threads();
            files_->stop_fetches();
            db_->stop_worker();
            db_->write_pending_rows();
        };
        session_ = std::make_unique<orbisk::mount::FuseSession>(*drive_);
    }
    ~Drive() {
        session_.reset(); // unmounts; the drive's threads stop
        repo_.reset();
        files_.reset();
        db_.reset();
    }

    // Mounts and serves the drive; why not, or "".
    std::string mount(const std::string& fs_name) {
        std::string error;
        if (!session_->mount({mount_.string(), fs_name, false}, &error)) return error;
        repo_->set_invalidator([this](const std::string& path) { session_->invalidate(path); });
        repo_->start_threads();
        session_->serve({});
        return "";
    }
    void start_queue() { files_->start(); }
    bool queue_idle() { return db_->queue_idle(); }
    bool has_row(const std::string& key) { return db_->get(key, "FILES").first; }
    fs::path in(const std::string& bucket, const std::string& name) const { return mount_ / bucket / name; }
    const fs::path& mount_folder() const { return mount_; }

private:
    orbisk_test::TempDir root_;
    std::unique_ptr<S3Connection> s3_;
    fs::path mount_;
    std::unique_ptr<FilesDB> db_;
    std::unique_ptr<WorkingCopy> files_;
    std::unique_ptr<Repo> repo_;
    std::unique_ptr<orbisk::mount::MountedDrive> drive_;
    std::unique_ptr<orbisk::mount::FuseSession> session_;
};

// The keys of a bucket on the peer, from an unsigned listing.
std::set<std::string> keys_in(const std::string& endpoint, const std::string& bucket) {
    const auto listed = orbisk_test::plain_request("GET", endpoint + "/" + bucket);
    std::set<std::string> keys;
    const std::regex key("<Key>([^<]*)</Key>");
    for (auto it = std::sregex_iterator(listed.body.begin(), listed.body.end(), key); it != std::sregex_iterator();
         ++it) {
        keys.insert((*it)[1].str());
    }
    return keys;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

TEST(TwoMountedDrives, EachMountServesItsOwnDrive) {
    if (const std::string why = orbisk_test::fuse_unusable(); !why.empty()) GTEST_SKIP() << why;
    orbisk_test::Peer peer("moto");
    if (!peer.available()) GTEST_SKIP() << peer.skip_reason();
    kvlog::configure_logging();
    const std::string endpoint = peer.setting("ENDPOINT");
    for (const std::string bucket : {"drive-a", "drive-b"}) {
        ASSERT_EQ(orbisk_test::plain_request("PUT", endpoint + "/" + bucket).status, 200) << bucket;
    }
    orbisk_test::MemoryKeychain keychain;
    Drive a("two-a", endpoint, keychain);
    Drive b("two-b", endpoint, keychain);
    ASSERT_EQ(a.mount("orbisk-two-a"), "");
    ASSERT_EQ(b.mount("orbisk-two-b"), "");
    ASSERT_TRUE(orbisk_test::fuse_mounted(a.mount_folder()));
    ASSERT_TRUE(orbisk_test::fuse_mounted(b.mount_folder()));
    EXPECT_EQ(orbisk_test::read_ahead_fault(a.mount_folder()), "");
    EXPECT_EQ(orbisk_test::read_ahead_fault(b.mount_folder()), "");

    const std::string bytes_a = orbisk_test::pattern_bytes(200'000, 3);
    const std::string bytes_b = "the second drive's bytes";
    write_file(a.in("drive-a", "a.bin"), bytes_a);
    write_file(b.in("drive-b", "b.txt"), bytes_b);
    EXPECT_TRUE(read_file(a.in("drive-a", "a.bin")) == bytes_a);
    EXPECT_EQ(read_file(b.in("drive-b", "b.txt")), bytes_b);

    // Held back by the queues, each file is its own drive's alone: a row of
    // its database, not of the other's, and no name in the other mount.
    EXPECT_TRUE(a.has_row("/drive-a/a.bin"));
    EXPECT_FALSE(a.has_row("/drive-b/b.txt"));
    EXPECT_TRUE(b.has_row("/drive-b/b.txt"));
    EXPECT_FALSE(b.has_row("/drive-a/a.bin"));
    struct stat st {};
    EXPECT_NE(::stat(b.in("drive-a", "a.bin").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(::stat(a.in("drive-b", "b.txt").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(keys_in(endpoint, "drive-a").empty());
    EXPECT_TRUE(keys_in(endpoint, "drive-b").empty());

    a.start_queue();
    b.start_queue();
    ASSERT_TRUE(wait_until([&] { return keys_in(endpoint, "drive-a") == std::set<std::string>{"a.bin"}; }, 60s));
    ASSERT_TRUE(wait_until([&] { return keys_in(endpoint, "drive-b") == std::set<std::string>{"b.txt"}; }, 60s));
    ASSERT_TRUE(wait_until([&] { return a.queue_idle() && b.queue_idle(); }, 30s));
    EXPECT_EQ(keys_in(endpoint, "drive-a"), std::set<std::string>{"a.bin"});
    EXPECT_EQ(keys_in(endpoint, "drive-b"), std::set<std::string>{"b.txt"});

    // Each stored file reads through the other drive's mount too, fetched
    // from the store.
    EXPECT_TRUE(wait_until([&] { return read_file(b.in("drive-a", "a.bin")) == bytes_a; }, 30s));
    EXPECT_TRUE(wait_until([&] { return read_file(a.in("drive-b", "b.txt")) == bytes_b; }, 30s));
}

} // namespace

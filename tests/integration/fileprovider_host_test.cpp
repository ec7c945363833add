// The FUSE host against a scriptable fake extension, through a real mount
// and real system calls and programs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "fileprovider_fake.h"
#include "platform/fileprovider/host.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace fp = orbisk::fileprovider;
using orbisk_test::FakeExtension;

namespace {

using orbisk_test::list_dir;
using orbisk_test::read_file;
using orbisk_test::run_on_path;
using orbisk_test::wait_until;
using orbisk_test::which;

std::string fuseMissing() {
    if (!fs::exists("/dev/fuse")) return "/dev/fuse is missing";
    if (which("fusermount3").empty()) return "fusermount3 is not on PATH";
    return {};
}

std::size_t filesBelow(const fs::path& p) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(p, ec))
        if (e.is_regular_file()) ++n;
    return n;
}

// The kernel releases a closed file after close() has returned: waits up to
// two seconds for the host to have removed what it no longer needs.
bool emptiedSoon(const fs::path& p) {
    for (int i = 0; i < 200; ++i) {
        if (filesBelow(p) == 0) return true;
        ::usleep(10'000);
    }
    return false;
}

// Mounts a host over a fake; unmounts with the host and, should that fail,
// with fusermount3, also when a test fails half-way.
class HostTest : public ::testing::Test {
protected:
    orbisk_test::TempDir dir;
    fs::path mnt = dir.path() / "mnt", temp = dir.path() / "tmp", staging = dir.path() / "stage";
    std::shared_ptr<FakeExtension> fake;
    std::unique_ptr<fp::Host> host;
    fp::ItemIdentifier bucket, docs, hello;

    void SetUp() override {
        if (auto why = fuseMissing(); !why.empty()) GTEST_SKIP() << why;
        fs::create_directories(mnt);
        fake = std::make_shared<FakeExtension>(temp);
        bucket = fake->add(fp::kRootContainerItemIdentifier, "bucket", true);
        docs = fake->add(bucket, "docs", true);
        hello = fake->add(docs, "hello.txt", false, "hello, world\n");
        mountWith(std::chrono::milliseconds(5000));
    }

    void mountWith(std::chrono::milliseconds timeout) {
        fp::HostOptions o;
        o.mountPoint = mnt;
        o.stagingFolder = staging;
        o.fetchFolder = temp;
        o.requestTimeout = timeout;
        o.cacheSeconds = 0.0;  // every test sees the fake as it is now
        host = std::make_unique<fp::Host>(fake, o);
        if (auto err = host->mount()) GTEST_SKIP() << "cannot mount: " << err->message;
    }

    void TearDown() override {
        if (host) host->unmount();
        host.reset();
        if (fp::isMountPoint(mnt)) run_on_path({"fusermount3", "-u", "-z", mnt.string()});
        orbisk::dispatch::shutdown_global_queues();
    }
};

TEST_F(HostTest, ListsStatsAndReadsThroughTheMount) {
    EXPECT_TRUE(fp::isMountPoint(mnt));
    EXPECT_EQ(list_dir(mnt), (std::set<std::string>{"bucket"}));
    EXPECT_EQ(list_dir(mnt / "bucket" / "docs"), (std::set<std::string>{"hello.txt"}));

    struct stat st{};
    ASSERT_EQ(::stat((mnt / "bucket/docs/hello.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 13);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
    ASSERT_EQ(::stat(mnt.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0555u) << "the read-only root shows no write bits";

    EXPECT_EQ(read_file(mnt / "bucket/docs/hello.txt"), "hello, world\n");
    // Real programs too.
    EXPECT_EQ(run_on_path({"ls", "-l", (mnt / "bucket").string()}), 0);
    EXPECT_EQ(run_on_path({"cat", (mnt / "bucket/docs/hello.txt").string()}), 0);
    EXPECT_EQ(run_on_path({"stat", (mnt / "bucket/docs/hello.txt").string()}), 0);
    // Every fetched file is gone once it was opened; nothing staged is left.
    EXPECT_TRUE(emptiedSoon(temp));
    EXPECT_TRUE(emptiedSoon(staging));
    EXPECT_EQ(::access((mnt / "bucket/nope").c_str(), F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(HostTest, ItemsWithoutADateShowTheMountTime) {
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->nodes[fp::kRootContainerItemIdentifier].undated = true;
        fake->nodes[docs].undated = true;
    }
    host->unmount();
    auto before = std::chrono::system_clock::now();
    mountWith(std::chrono::milliseconds(5000));
    auto after = std::chrono::system_clock::now();
    auto seconds = [](auto t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); };
    for (const fs::path& p : {mnt, mnt / "bucket" / "docs"}) {
        SCOPED_TRACE(p.string());
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_GE(st.st_mtim.tv_sec, seconds(before));
        EXPECT_LE(st.st_mtim.tv_sec, seconds(after));
    }
    struct stat st{};
    ASSERT_EQ(::stat((mnt / "bucket").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000) << "a dated item keeps its own date";
    // The read-only top still refuses new files.
    int fd = ::open((mnt / "new.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
    if (fd >= 0) ::close(fd);
}

TEST_F(HostTest, ListsEveryPageOfALargeFolder) {
    auto big = fake->add(bucket, "big", true);
    for (int i = 0; i < 450; ++i) fake->add(big, "f" + std::to_string(i), false, "x");
    auto names = list_dir(mnt / "bucket" / "big");
    EXPECT_EQ(names.size(), 450u);
    EXPECT_TRUE(names.count("f0") && names.count("f449"));
}

TEST_F(HostTest, HostileNamesNeverAppear) {
    auto box = fake->add(bucket, "box", true);
    fake->add(box, "fine", false, "ok");
    fake->add(box, "fine", false, "second of the same name");
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        for (std::string bad : {std::string(".."), std::string("."), std::string("a/b"), std::string("x\0y", 3),
                                std::string(""), std::string(300, 'n')}) {
            orbisk_test::FakeNode n;
            n.parent = box;
            n.name = bad;
            fake->extra[box].emplace_back("bad" + std::to_string(fake->next++), n);
        }
        orbisk_test::FakeNode loop;  // a child that claims to be the root
        loop.parent = box;
        loop.name = "loop";
        loop.folder = true;
        fake->extra[box].emplace_back(fp::kRootContainerItemIdentifier, loop);
    }
    EXPECT_EQ(list_dir(mnt / "bucket/box"), (std::set<std::string>{"fine"}));
    EXPECT_EQ(read_file(mnt / "bucket/box/fine"), "ok") << "the first of two equal names wins";
    EXPECT_NE(::access((mnt / "bucket/box/a").c_str(), F_OK), 0);
    EXPECT_NE(::access((mnt / "bucket/box/loop").c_str(), F_OK), 0);
}

TEST_F(HostTest, WritesAreUploadedOnClose) {
    // cp of a new file: the object appears with its bytes.
    auto src = dir.path() / "src.bin";
    std::string payload(300'000, 'q');
    std::ofstream(src, std::ios::binary) << payload;
    ASSERT_EQ(run_on_path({"cp", src.string(), (mnt / "bucket/docs/copy.bin").string()}), 0);
    auto copy = fake->find(docs, "copy.bin");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->second.data, payload);
    EXPECT_EQ(read_file(mnt / "bucket/docs/copy.bin"), payload);

    // Overwrite an existing file in place.
    {
        std::ofstream out(mnt / "bucket/docs/hello.txt", std::ios::binary | std::ios::trunc);
        out << "changed";
    }
    EXPECT_EQ(fake->find(docs, "hello.txt")->second.data, "changed");
    // Append keeps what was there.
    {
        std::ofstream out(mnt / "bucket/docs/hello.txt", std::ios::binary | std::ios::app);
        out << "+more";
    }
    EXPECT_EQ(fake->find(docs, "hello.txt")->second.data, "changed+more");
    // truncate(2) without an open file.
    ASSERT_EQ(::truncate((mnt / "bucket/docs/hello.txt").c_str(), 3), 0);
    EXPECT_EQ(fake->find(docs, "hello.txt")->second.data, "cha");
    EXPECT_TRUE(emptiedSoon(staging));
    EXPECT_TRUE(emptiedSoon(temp));
}

TEST_F(HostTest, AnItemFollowsItsNewIdentifier) {
    fake->renumberAfterCreate = true;
    {
        std::ofstream out(mnt / "bucket/docs/fresh.txt", std::ios::binary);
        out << "new bytes";
        out.close();
        EXPECT_TRUE(out.good()) << "the close uploads the bytes";
    }
    EXPECT_EQ(fake->find(docs, "fresh.txt")->second.data, "new bytes");
    struct stat st{};
    ASSERT_EQ(::stat((mnt / "bucket/docs/fresh.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 9);
}

TEST_F(HostTest, AFailedUploadFailsTheClose) {
    int fd = ::open((mnt / "bucket/docs/hello.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "lost?", 5), 5);
    fake->failUploads = true;
    errno = 0;
    EXPECT_EQ(::close(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fake->find(docs, "hello.txt")->second.data, "hello, world\n");
    EXPECT_TRUE(emptiedSoon(staging));
}

TEST_F(HostTest, MkdirMoveRemoveAndTouch) {
    ASSERT_EQ(run_on_path({"mkdir", (mnt / "bucket/new").string()}), 0);
    auto made = fake->find(bucket, "new");
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->second.folder);

    // Rename within a folder, then move to another.
    ASSERT_EQ(run_on_path({"mv", (mnt / "bucket/docs/hello.txt").string(),
                                        (mnt / "bucket/docs/renamed.txt").string()}), 0);
    EXPECT_FALSE(fake->find(docs, "hello.txt"));
    EXPECT_TRUE(fake->find(docs, "renamed.txt"));
    ASSERT_EQ(::rename((mnt / "bucket/docs/renamed.txt").c_str(), (mnt / "bucket/new/moved.txt").c_str()), 0);
    auto moved = fake->find(made->first, "moved.txt");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->first, hello) << "a move keeps the item";

    // touch: a new empty file, then new times on an existing one.
    ASSERT_EQ(run_on_path({"touch", (mnt / "bucket/new/empty").string()}), 0);
    EXPECT_TRUE(fake->find(made->first, "empty"));
    ASSERT_EQ(run_on_path({"touch", "-d", "@1700000000", (mnt / "bucket/new/moved.txt").string()}), 0);
    EXPECT_EQ(fake->find(made->first, "moved.txt")->second.mtime, fp::Date(std::chrono::seconds(1'700'000'000)));

    // rmdir of a non-empty folder is refused; rm and rmdir work.
    EXPECT_EQ(::rmdir((mnt / "bucket/new").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(run_on_path({"rm", (mnt / "bucket/new/moved.txt").string(),
                                        (mnt / "bucket/new/empty").string()}), 0);
    EXPECT_EQ(::rmdir((mnt / "bucket/new").c_str()), 0);
    EXPECT_FALSE(fake->find(bucket, "new"));
    EXPECT_EQ(::unlink((mnt / "bucket/docs").c_str()), -1);
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(HostTest, ReadOnlyRootRefusesWrites) {
    struct Case {
        const char* what;
        std::function<int()> call;
    };
    std::vector<Case> cases = {
        {"create", [&] { return ::open((mnt / "new.txt").c_str(), O_CREAT | O_WRONLY, 0644); }},
        {"mkdir", [&] { return ::mkdir((mnt / "newdir").c_str(), 0755); }},
        {"rmdir", [&] { return ::rmdir((mnt / "bucket").c_str()); }},
        {"rename", [&] { return ::rename((mnt / "bucket").c_str(), (mnt / "other").c_str()); }},
        {"move out", [&] { return ::rename((mnt / "bucket/docs").c_str(), (mnt / "docs").c_str()); }},
    };
    for (auto& c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, EACCES) << c.what;
    }
    EXPECT_TRUE(fake->find(fp::kRootContainerItemIdentifier, "bucket"));
}

TEST_F(HostTest, ExtendedAttributesCarryDecorationsUserInfoAndCapabilities) {
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        auto& n = fake->nodes[hello];
        n.decorations = std::vector<std::string>{"com.kestrune.kvfs.KestruneFileProvider.glacier"};
        n.userInfo["storageClass"] = std::string("GLACIER");
    }
    auto get = [&](const fs::path& p, const char* name) -> std::optional<std::string> {
        char buf[1024];
        ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    };
    auto file = mnt / "bucket/docs/hello.txt";
    EXPECT_EQ(get(file, "user.orbisk.decorations"), "[\"com.kestrune.kvfs.KestruneFileProvider.glacier\"]");
    EXPECT_EQ(get(file, "user.orbisk.userinfo"), "{\"storageClass\":\"GLACIER\"}");
    EXPECT_EQ(get(file, "user.orbisk.capabilities"), "127");
    EXPECT_EQ(get(mnt, "user.orbisk.capabilities"), "1");
    EXPECT_FALSE(get(mnt / "bucket/docs", "user.orbisk.decorations"));
    EXPECT_EQ(errno, ENODATA);
    char names[512];
    ssize_t n = ::listxattr(file.c_str(), names, sizeof names);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(names, static_cast<size_t>(n)).find("user.orbisk.decorations"), std::string::npos);
}

TEST_F(HostTest, FailedEnumerationIsAnErrorNotAnEmptyFolder) {
    {
        std::lock_guard<std::mutex> lock(fake->mutex);
        fake->failEnumeration.insert(docs);
    }
    int err = 0;
    list_dir(mnt / "bucket/docs", &err);
    EXPECT_EQ(err, EIO);
}

TEST_F(HostTest, RequestsThatNeverCompleteTimeOut) {
    host->unmount();
    mountWith(std::chrono::milliseconds(300));
    for (std::string op : {"item", "enumerate", "fetch", "modify"}) {
        {
            std::lock_guard<std::mutex> lock(fake->mutex);
            fake->hang = {op};
        }
        auto start = std::chrono::steady_clock::now();
        errno = 0;
        int result = 0;
        if (op == "item") {
            struct stat st{};
            result = ::stat((mnt / "bucket").c_str(), &st);
        } else if (op == "enumerate") {
            int err = 0;
            list_dir(mnt / "bucket", &err);
            result = err ? -1 : 0;
            errno = err;
        } else if (op == "fetch") {
            result = ::open((mnt / "bucket/docs/hello.txt").c_str(), O_RDONLY);
        } else {
            result = ::rename((mnt / "bucket/docs/hello.txt").c_str(), (mnt / "bucket/docs/x").c_str());
        }
        EXPECT_EQ(result, -1) << op;
        EXPECT_EQ(errno, ETIMEDOUT) << op;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << op;
    }
}

} // namespace

// Open cache-file handles: opening by row and by local path, reference
// counts, links, creating new items, releasing, streamed-upload clean-up,
// cache paths that must stay inside the data folder, cancellable requests
// and extended attributes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/fake_connection.h"
#include "cache/files_db.h"
#include "core/logging.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a store whose data folder lies one level below the temporary folder, leaving room
// beside it for files that are outside the store. No backend is attached at first. The store is
// declared last and so destroyed before the folder it works in.
class FilesDBHandles : public testing::Test {
protected:
    void SetUp() override {
        kvlog::configure_logging();
        // The trailing slash matters: the tests append cache file names directly to this string.
        root = dir.str() + "/data/";
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        db = std::make_unique<FilesDB>(dir.str() + "/data", std::wstring(), root, "", nullptr,
                                       std::map<std::string, std::string>());
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }

    // Fills in only the identity and the cache file name; nothing is created on disk.
    RepoObject file_row(const std::string& cacheFile) {
        RepoObject r;
        r.id = "id";
        r.parent_id = "0";
        r.cache_file = cacheFile;
        return r;
    }

    orbisk_test::TempDir dir;
    std::string root;
    std::unique_ptr<FilesDB> db;
};

// The failed open must not leave a row behind either.
TEST_F(FilesDBHandles, OpenWithoutCreateNeedsARow) {
    EXPECT_EQ(db->open_fd("/missing", false, false, false), -1);
    EXPECT_FALSE(db->get("/missing", "FILES").first);
}

TEST_F(FilesDBHandles, OpenWithCreateMakesARowAndItsCacheFile) {
    const int fd = db->open_fd("/new.txt", true, false, false);
    ASSERT_GT(fd, 0);
    auto row = db->get_single_entry("/new.txt", "FILES").second;
    // The row holds a bare name of ten upper-case hexadecimal digits, not a path; the full path
    // comes from putting the data folder in front.
    ASSERT_EQ(row.cache_file.size(), 10u);
    EXPECT_EQ(row.cache_file.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_TRUE(fs::exists(root + row.cache_file));
    EXPECT_EQ(db->cachefile_for_path("/new.txt"), root + row.cache_file);
    // The descriptor number doubles as the file handle, and looking up by number or by path must
    // give the same object.
    auto handle = db->cache_fd_from_fh(static_cast<uint64_t>(fd));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->cache_file(), row.cache_file);
    EXPECT_EQ(handle, db->cache_fd_from_path("/new.txt"));
    EXPECT_EQ(db->release_data("/new.txt"), 0);
}

// The count goes 2, 1, 0 over two opens and two releases. Only the last release closes the
// descriptor and removes both lookups; one more release fails with ENOENT.
TEST_F(FilesDBHandles, SamePathTwiceSharesOneDescriptorUntilTheLastRelease) {
    const int first = db->open_fd("/f", true, false, false);
    const int second = db->open_fd("/f", true, false, false);
    ASSERT_GT(first, 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(db->cache_fd_from_path("/f")->refcount(), 2);
    EXPECT_EQ(db->release_data("/f"), 0);
    // Asks the kernel, not the store: F_GETFD gives -1 for a closed descriptor.
    EXPECT_NE(fcntl(first, F_GETFD), -1); // still open
    EXPECT_NE(db->cache_fd_from_fh(static_cast<uint64_t>(first)), nullptr);
    EXPECT_EQ(db->release_data("/f"), 0);
    EXPECT_EQ(db->cache_fd_from_path("/f"), nullptr);
    EXPECT_EQ(db->cache_fd_from_fh(static_cast<uint64_t>(first)), nullptr);
    // Cleared first so that an ENOENT left by an earlier call can't satisfy the check.
    errno = 0;
    EXPECT_EQ(db->release_data("/f"), -1);
    EXPECT_EQ(errno, ENOENT);
}

// With the last two flags set, the path is taken as a local file and kept whole as the cache file
// name, even outside the data folder.
TEST_F(FilesDBHandles, LocalPathFormAndLinks) {
    const std::string local = dir.str() + "/outside-file";
    std::ofstream(local) << "hello";
    const int fd = db->open_fd(local, false, true, true);
    ASSERT_GT(fd, 0);
    EXPECT_EQ(db->cache_fd_from_fh(static_cast<uint64_t>(fd))->cache_file(), local);
    EXPECT_EQ(db->release_data(local), 0);

    const std::string link = dir.str() + "/a-link";
    // The target doesn't exist, so following the link would fail. The open instead succeeds with
    // 0, and the handle keeps the link's text.
    ASSERT_EQ(::symlink("target/of/link", link.c_str()), 0);
    EXPECT_EQ(db->open_fd(link, false, true, true), 0);
    auto handle = db->cache_fd_from_path(link);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->is_link());
    EXPECT_EQ(handle->cache_file(), "target/of/link");
    // A link has no descriptor, so the 0 it returned must not work as a handle number.
    EXPECT_EQ(db->cache_fd_from_fh(0), nullptr);
    char buffer[4];
    EXPECT_EQ(handle->read_data(buffer, sizeof buffer, 0), -1); // never descriptor 0
    EXPECT_EQ(db->release_data(link), 0);
    EXPECT_EQ(db->cache_fd_from_path(link), nullptr);
}

TEST_F(FilesDBHandles, CachePathsStayInsideTheDataFolder) {
    const std::string victim = dir.str() + "/victim";
    std::ofstream(victim) << "keep";
    // Three ways out of the data folder: up from it, an absolute path, and up through a subfolder.
    // All three name the victim file.
    for (const std::string& cacheFile : {std::string("../victim"), victim, std::string("a/../../victim")}) {
        RepoObject r = file_row(cacheFile);
        db->put("/evil", r, true, "FILES");
        EXPECT_EQ(db->open_fd("/evil", false, false, false), -1) << cacheFile;
        // Asking to create must not get round the refusal by opening the outside file.
        EXPECT_EQ(db->open_fd("/evil", true, false, false), -1) << cacheFile;
        const std::string named = db->cachefile_for_path("/evil");
        if (!named.empty()) {
            // Normalised before the prefix test, because a path such as the data folder followed
            // by "../victim" starts with the right text and still leads outside.
            EXPECT_EQ(fs::path(named).lexically_normal().string().rfind(root, 0), 0u) << named;
        }
    }
    // A bare name is placed in the data folder and an absolute path already inside it is returned
    // unchanged. An empty name and "." would mean the folder itself, so both give an empty result.
    EXPECT_EQ(db->local_cache_path("ABCDEF0123"), root + "ABCDEF0123");
    EXPECT_EQ(db->local_cache_path(root + "sub/x"), root + "sub/x");
    EXPECT_EQ(db->local_cache_path(""), "");
    EXPECT_EQ(db->local_cache_path("."), "");
}

TEST_F(FilesDBHandles, CreateFdMakesAPendingWriteRow) {
    orbisk_test::FakeConnection conn;
    db->set_connection(&conn);
    RepoObject folder;
    folder.id = "FOLDER";
    folder.isdir = 1;
    folder.offline_state = 1;
    folder.sync_state = kStorageStandardIA; // a storage class is not inherited
    db->put("/dir", folder, true, "FILES");

    const int fd = db->create_fd("/dir/new.docx", 0);
    ASSERT_GT(fd, 0);
    auto row = db->get_single_entry("/dir/new.docx", "FILES").second;
    EXPECT_EQ(row.operation, "write");
    EXPECT_EQ(row.id.rfind("__vqtemp__", 0), 0u);
    // The prefix takes 10 characters, which leaves 10 that tell temporary ids apart.
    EXPECT_EQ(row.id.size(), 20u);
    EXPECT_EQ(row.permissions, 0755);
    // Taken from the parent folder's row, which was stored with offline state 1.
    EXPECT_EQ(row.offline_state, 1);
    EXPECT_EQ(row.sync_state, 0);
    EXPECT_EQ(row.size, 0);
    EXPECT_GT(row.dirty, 0);
    EXPECT_TRUE(fs::exists(root + row.cache_file));
    EXPECT_EQ(db->cache_fd_from_fh(static_cast<uint64_t>(fd)), db->cache_fd_from_path("/dir/new.docx"));

    errno = 0;
    // The name is taken as soon as the row exists, even though its upload is still pending.
    EXPECT_EQ(db->create_fd("/dir/new.docx", 0), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(db->release_data("/dir/new.docx"), 0);

    // A name starting with "~$" gets a read-only mode, unlike the 0755 of the ordinary file above.
    EXPECT_GT(db->create_fd("/dir/~$lock.docx", 0), 0);
    EXPECT_EQ(db->get("/dir/~$lock.docx", "FILES").second.permissions, 0444);
    // ":" is an ordinary character of remote names.
    const int colon = db->create_fd("/dir/a:b", 0);
    EXPECT_GT(colon, 0);
    EXPECT_EQ(db->get("/dir/a:b", "FILES").second.operation, "write");
    db->release_data("/dir/a:b");
    EXPECT_EQ(db->create_fd("/dir/. ", 0), 1);
    // The connection is a local and is destroyed before the fixture's store, so it must be
    // detached first.
    db->set_connection(nullptr);
}

// A row waiting for its deletion doesn't count as existing, so there is no EEXIST. The new item
// takes over the remote id in place of a temporary one.
TEST_F(FilesDBHandles, CreateFdReusesTheIdOfAnItemBeingRemoved) {
    RepoObject old;
    old.id = "REMOTE-ID";
    old.operation = "unlink";
    old.deleted = 1;
    db->put("/again", old, true, "FILES");
    ASSERT_GT(db->create_fd("/again", 0), 0);
    EXPECT_EQ(db->get("/again", "FILES").second.id, "REMOTE-ID");
    EXPECT_EQ(db->release_data("/again"), 0);
}

TEST_F(FilesDBHandles, BucketLevelItemsOnObjectStoresWithoutRemotePath) {
    orbisk_test::FakeConnection conn;
    conn.set_option("type", "s3");
    db->set_connection(&conn);
    // Without a remote path, the default names that file managers give new folders yield -2 and
    // other names -1. Once a path is set, the same "/other" succeeds.
    EXPECT_EQ(db->create_fd("/untitled folder", 1), -2);
    EXPECT_EQ(db->create_fd("/New Folder 2", 1), -2);
    EXPECT_EQ(db->create_fd("/other", 1), -1);
    conn.set_option("remotePath", "/bucket");
    EXPECT_GT(db->create_fd("/other", 1), 0);
    db->release_data("/other");
    db->set_connection(nullptr);
}

TEST_F(FilesDBHandles, ReleasingAStreamedUploadKeepsItsCacheFile) {
    const int fd = db->open_fd("/big", true, false, false);
    ASSERT_GT(fd, 0);
    auto row = db->get("/big", "FILES").second;
    // Set by hand, since nothing was written: a release that reset the row would turn this 5 into
    // 0.
    row.cached_size = 5;
    db->put("/big", row, true, "FILES");
    const std::string file = root + row.cache_file;
    db->cache_fd_from_fh(static_cast<uint64_t>(fd))->initiate_streaming();
    EXPECT_EQ(db->release_data("/big"), 0);
    // The file holds the bytes a failed stream is sent again from.
    EXPECT_TRUE(fs::exists(file));
    auto after = db->get_single_entry("/big", "FILES").second;
    EXPECT_EQ(after.cache_file, row.cache_file);
    EXPECT_EQ(after.cached_size, 5);
}

// Cancelling sets the caller's flag through the stored pointer and removes the entry, so a second
// cancel finds nothing. The flag must outlive its registration.
TEST_F(FilesDBHandles, ActiveRequestsCanBeCancelledOnce) {
    bool cancel = false;
    db->insert_active_request("key", &cancel);
    EXPECT_EQ(db->is_active_request("key"), 1);
    EXPECT_TRUE(db->cancel_active_request("key"));
    EXPECT_TRUE(cancel);
    EXPECT_EQ(db->is_active_request("key"), 0);
    EXPECT_FALSE(db->cancel_active_request("key"));
    db->insert_active_request("other", &cancel);
    db->remove_active_request("other");
    // Only the return value tells here, because the flag is still true from the first cancel.
    EXPECT_FALSE(db->cancel_active_request("other"));
}

TEST(SetXattrAtPath, WritesUserAttributesAlsoOnReadOnlyFiles) {
    orbisk_test::TempDir dir;
    const std::string file = dir.str() + "/f";
    std::ofstream(file) << "x";
    // Tries the system call directly first, so that a file system without user attributes skips
    // the test instead of failing it.
    if (::lsetxattr(file.c_str(), "user.orbisk-probe", "1", 1, 0) != 0) {
        GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
    }
    ASSERT_EQ(setxattr_at_path(file.c_str(), "com.quorvane.attrs", "remote-id"), 0);
    char value[64] = {0};
    const ssize_t n = ::lgetxattr(file.c_str(), "user.com.quorvane.attrs", value, sizeof value);
    // The value is stored without a terminating zero: "remote-id" is 9 bytes. The name gains the
    // "user." prefix that Linux requires for such attributes.
    ASSERT_EQ(n, 9);
    EXPECT_EQ(std::string(value, 9), "remote-id");

    // Setting a user attribute needs write permission, so for an ordinary user the mode has to be
    // lifted for the call and put back afterwards.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    EXPECT_EQ(setxattr_at_path(file.c_str(), "com.quorvane.completionid", "42"), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u); // mode restored
    EXPECT_EQ(::lgetxattr(file.c_str(), "user.com.quorvane.completionid", value, sizeof value), 2);

    // Failure comes back as a negative error number, not as -1 with errno.
    EXPECT_EQ(setxattr_at_path((dir.str() + "/missing").c_str(), "a", "b"), -ENOENT);
}

} // namespace

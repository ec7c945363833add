// Tests of the extended-attribute layer on real files.
#include "platform/xattr/xattr.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
namespace xa = orbisk::xattr;

namespace {

// A fresh folder on a file system that keeps "user." attributes: the build
// folder first, then /var/tmp, then /tmp (tmpfs often refuses them).
class XattrTest : public ::testing::Test {
protected:
    // Tries a real attribute on a probe file in each candidate folder and keeps the first folder
    // where that works. Skipping here also keeps the test body from running.
    void SetUp() override {
        std::string reasons;
        for (const char* base : {ORBISK_BINARY_DIR, "/var/tmp", "/tmp"}) {
            // mkdtemp() replaces the X characters in place, so it needs a writable string of its
            // own for each candidate.
            std::string tmpl = std::string(base) + "/orbisk-xattr-XXXXXX";
            if (::mkdtemp(tmpl.data()) == nullptr) continue;
            const fs::path dir = tmpl;
            const std::string probe = (dir / "probe").string();
            std::ofstream(probe) << "x";
            if (::lsetxattr(probe.c_str(), "user.orbisk.probe", "1", 1, 0) == 0) {
                // Set on success alone, so TearDown() can tell from an empty path that there is
                // nothing to remove.
                dir_ = dir;
                file_ = (dir / "file").string();
                std::ofstream(file_) << "contents";
                return;
            }
            // Saved at once, because building the text and removing the folder may change errno.
            const int err = errno;
            reasons += std::string(base) + ": errno " + std::to_string(err) + "; ";
            // With an error_code, a failed removal does not throw and the next candidate is still
            // tried.
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
        GTEST_SKIP() << "no writable folder whose file system keeps user extended attributes (" << reasons << ")";
    }

    // Runs after a skipped SetUp() as well, when dir_ is still empty.
    void TearDown() override {
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    fs::path dir_;
    std::string file_;
};

// A name that starts with one of the four Linux namespaces and has something after the dot is
// kept; others get "user." in front. "username.x" shares letters with "user." but not the dot, so
// it becomes "user.username.x".
TEST(XattrNames, LinuxNamespaceIsAddedOnlyWhenMissing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"com.quorvane.attrs", "user.com.quorvane.attrs"},
        {"attr", "user.attr"},
        {"user.attr", "user.attr"},
        {"trusted.attr", "trusted.attr"},
        {"security.selinux", "security.selinux"},
        {"system.posix_acl_access", "system.posix_acl_access"},
        {"user.", "user.user."},       // a bare namespace is no name of its own
        {"username.x", "user.username.x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(xa::linux_name(in), out) << in;
}

// Takes one file through storing, reading, replacing, listing and removing; later steps rely on
// what earlier ones left.
TEST_F(XattrTest, SetGetListRemove) {
    // The length is given because the value holds a zero byte: 3 + 1 + 4 + 1 + 6 = 15 bytes.
    // Without it the string would stop after "tag".
    const std::string value("tag\0with\xff bytes", 15);
    ASSERT_EQ(xa::set(file_, "com.quorvane.attrs", value), 0);

    std::string got;
    ASSERT_EQ(xa::get(file_, "com.quorvane.attrs", &got), 0);
    EXPECT_EQ(got, value);

    // Stored under "user.", so the explicit name reads the same attribute.
    char raw[64];
    // Reads through the system call itself, so the stored name is checked without help from the
    // layer under test.
    const ssize_t n = ::lgetxattr(file_.c_str(), "user.com.quorvane.attrs", raw, sizeof raw);
    ASSERT_EQ(n, static_cast<ssize_t>(value.size()));
    EXPECT_EQ(std::string(raw, static_cast<size_t>(n)), value);
    ASSERT_EQ(xa::get(file_, "user.com.quorvane.attrs", &got), 0);
    EXPECT_EQ(got, value);

    ASSERT_EQ(xa::set(file_, "com.quorvane.attrs", "replaced"), 0);
    ASSERT_EQ(xa::get(file_, "com.quorvane.attrs", &got), 0);
    EXPECT_EQ(got, "replaced");

    ASSERT_EQ(xa::set(file_, "empty", ""), 0);
    // Old text in the output shows that reading an empty value clears it rather than leaving it
    // alone.
    got = "stale";
    ASSERT_EQ(xa::get(file_, "empty", &got), 0);
    EXPECT_EQ(got, "");

    std::vector<std::string> names;
    ASSERT_EQ(xa::list(file_, &names), 0);
    // The order in which a file system lists names is not fixed.
    std::sort(names.begin(), names.end());
    // Listed names come back without "user.", so they can be handed to get() or remove() as they
    // are.
    EXPECT_EQ(names, (std::vector<std::string>{"com.quorvane.attrs", "empty"}));

    ASSERT_EQ(xa::remove(file_, "com.quorvane.attrs"), 0);
    EXPECT_EQ(xa::get(file_, "com.quorvane.attrs", &got), -ENODATA);
    ASSERT_EQ(xa::list(file_, &names), 0);
    // The vector still held two names; the result must replace them, not add to them.
    EXPECT_EQ(names, (std::vector<std::string>{"empty"}));
}

TEST_F(XattrTest, LargeValueRoundTrips) {
    std::string value(3000, '\0');
    // 7 and 256 share no factor, so each run of 256 positions goes through every byte value once,
    // zero included. Position 37 gives 259, stored as 3.
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7);
    ASSERT_EQ(xa::set(file_, "big", value), 0);
    std::string got;
    ASSERT_EQ(xa::get(file_, "big", &got), 0);
    EXPECT_EQ(got, value);
}

TEST_F(XattrTest, ErrorsAreNegativeErrno) {
    std::string got = "unchanged";
    EXPECT_EQ(xa::get(file_, "absent", &got), -ENODATA);
    // A failed read must leave the caller's string as it was.
    EXPECT_EQ(got, "unchanged");
    EXPECT_EQ(xa::remove(file_, "absent"), -ENODATA);
    // An empty name is an error of its own and is not turned into a bare "user.".
    EXPECT_EQ(xa::get(file_, "", &got), -EINVAL);
    EXPECT_EQ(xa::set(file_, "", "v"), -EINVAL);

    const std::string missing = (dir_ / "missing").string();
    std::vector<std::string> names;
    EXPECT_EQ(xa::get(missing, "a", &got), -ENOENT);
    EXPECT_EQ(xa::set(missing, "a", "v"), -ENOENT);
    EXPECT_EQ(xa::remove(missing, "a"), -ENOENT);
    EXPECT_EQ(xa::list(missing, &names), -ENOENT);
}

TEST_F(XattrTest, SymbolicLinksAreNotFollowed) {
    ASSERT_EQ(xa::set(file_, "on-target", "t"), 0);
    const std::string link = (dir_ / "link").string();
    ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);

    std::string got;
    // The link has no such attribute of its own; finding the value here would mean the link had
    // been followed.
    EXPECT_EQ(xa::get(link, "on-target", &got), -ENODATA);
    std::vector<std::string> names{"stale"};
    ASSERT_EQ(xa::list(link, &names), 0);
    EXPECT_TRUE(names.empty());

    // Linux refuses "user." attributes on links themselves; the target must
    // not receive the attribute instead.
    EXPECT_LT(xa::set(link, "via-link", "v"), 0);
    EXPECT_EQ(xa::get(file_, "via-link", &got), -ENODATA);
}

TEST_F(XattrTest, ListingHidesOtherNamespaces) {
    ASSERT_EQ(xa::set(file_, "mine", "1"), 0);
    // Set by system call, since it needs a privilege that ordinary test runs lack. Without it the
    // test is skipped, not failed.
    if (::lsetxattr(file_.c_str(), "trusted.orbisk", "1", 1, 0) != 0) {
        const int err = errno;
        GTEST_SKIP() << "cannot set a trusted. attribute here (errno " << err << "); needs CAP_SYS_ADMIN";
    }
    std::string got;
    // An attribute of another namespace can still be read by its full name, even though list()
    // leaves it out.
    ASSERT_EQ(xa::get(file_, "trusted.orbisk", &got), 0);
    EXPECT_EQ(got, "1");
    std::vector<std::string> names;
    ASSERT_EQ(xa::list(file_, &names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"mine"}));
}

} // namespace

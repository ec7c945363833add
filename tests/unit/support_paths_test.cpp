// The engine's support and caches folders from HOME and the XDG variables,
// and the FUSE check against injected helper and device paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "engine/support_paths.h"
#include "support/test_support.h"

namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
public:
    // The old value is copied into a string before setenv, which may invalidate the pointer getenv
    // gave. An absent value unsets the variable, while an empty string sets it to empty; the
    // folder cases need both.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    // Restores the value, or the absence, found at construction. Objects for one variable can nest
    // because they unwind in reverse: slash_home puts back h, then home_env puts back the first
    // HOME.
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Kept as a pointer, so the name must outlive the object; the callers pass string literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Takes ownership of the text a folder function returns and frees it. A null becomes "<null>", so
// it fails the comparison instead of crashing.
std::string take(char* text) {
    std::string out = text ? text : "<null>";
    std::free(text);
    return out;
}

} // namespace

TEST(KestruneFolders, FollowHomeAndXdgAndCreateNothing) {
    orbisk_test::TempDir home;
    const std::string h = home.str();
    struct Case {
        std::optional<std::string> data, cache;
        std::string support, caches;
    };
    // Empty values fall back to HOME just as unset ones do, and trailing slashes collapse:
    // /x/cache// gives /x/cache/Kestrune/.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, h + "/.local/share/Kestrune/", h + "/.cache/Kestrune/"},
        {"", "", h + "/.local/share/Kestrune/", h + "/.cache/Kestrune/"},
        {"/x/data", "/x/cache", "/x/data/Kestrune/", "/x/cache/Kestrune/"},
        {"/x/data/", "/x/cache//", "/x/data/Kestrune/", "/x/cache/Kestrune/"},
        // Relative values are ignored, as the base directory rules say.
        {"rel/data", "./cache", h + "/.local/share/Kestrune/", h + "/.cache/Kestrune/"},
    };
    ScopedEnv home_env("HOME", h);
    for (const Case& c : cases) {
        ScopedEnv data("XDG_DATA_HOME", c.data);
        ScopedEnv cache("XDG_CACHE_HOME", c.cache);
        EXPECT_EQ(take(KestruneSupportDirectory()), c.support) << c.data.value_or("<unset>");
        EXPECT_EQ(take(KestruneCachesDirectory()), c.caches) << c.cache.value_or("<unset>");
    }
    // A home with a trailing slash gives no doubled separator.
    ScopedEnv slash_home("HOME", h + "/");
    // Unset here because an absolute value from the machine's environment would win over HOME and
    // hide the trailing slash case.
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(take(KestruneSupportDirectory()), h + "/.local/share/Kestrune/");
    EXPECT_TRUE(orbisk_test::list_dir(home.path()).empty());
}

TEST(FuseCheck, HelperAndDeviceAsInjected) {
    orbisk_test::TempDir dir;
    const std::string plain = dir.str() + "/plain-helper";
    std::ofstream(plain) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(plain.c_str(), 0755), 0);
    const std::string device = dir.str() + "/device";
    std::ofstream(device) << "";
    const std::string unreadable = dir.str() + "/unreadable-device";
    std::ofstream(unreadable) << "";
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    // The real user decides who owns the files made here; the euid in each case is only an input
    // to the check.
    const bool can_make_setuid_root = geteuid() == 0;
    const std::string setuid_helper = dir.str() + "/setuid-helper";
    std::ofstream(setuid_helper) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(setuid_helper.c_str(), 04755), 0);

    struct Case {
        const char* what;
        std::string helper, device;
        long euid;
        int expected;
    };
    // The missing device is tried with euid 0, which skips the helper check; with 1000 the plain
    // helper would bring its own -EPERM.
    std::vector<Case> cases = {
        {"helper missing", dir.str() + "/none", device, 1000, -ENOENT},
        {"helper without set-user-id", plain, device, 1000, -EPERM},
        {"root needs no helper", dir.str() + "/none", device, 0, 0},
        {"device missing", plain, dir.str() + "/no-device", 0, -ENOENT},
    };
    if (can_make_setuid_root) {
        // Owned by root because we are root: a proper set-user-id helper.
        cases.push_back({"set-user-id root helper", setuid_helper, device, 1000, 0});
        // Root opens any file, so the unreadable device only fails for others.
    } else {
        cases.push_back({"set-user-id helper not owned by root", setuid_helper, device, 1000, -EPERM});
        // The injected euid 0 excuses the missing helper, so -EACCES can only come from opening
        // the mode 0 device as the real, unprivileged user.
        cases.push_back({"device not openable", dir.str() + "/none", unreadable, 0, -EACCES});
    }
    for (const Case& c : cases) {
        orbisk::paths::FuseCheckInputs inputs{c.helper, c.device, c.euid};
        testing::internal::CaptureStderr();
        EXPECT_EQ(orbisk::paths::check_fuse_permissions(inputs), c.expected) << c.what;
        const std::string log = testing::internal::GetCapturedStderr();
        // A failure must name fuse3 in its log line, and a success must log nothing.
        if (c.expected != 0) EXPECT_NE(log.find("fuse3"), std::string::npos) << c.what << ": " << log;
        else EXPECT_EQ(log, "") << c.what;
    }
}

TEST(FuseCheck, ExportedCheckAgreesWithTheMachine) {
    testing::internal::CaptureStderr();
    const int status = KVFSCheckPermissions();
    testing::internal::GetCapturedStderr();
    EXPECT_LE(status, 0);
    // Default inputs stand for the machine's own paths and user, so the test holds whether or not
    // FUSE is set up there.
    EXPECT_EQ(status, orbisk::paths::check_fuse_permissions({}));
}

// The file-manager actions' installer in a private data folder: the scripts
// run as Nautilus runs them hand every selected name to the program
// unchanged; the service menu validates; installing is idempotent; a user's
// file is kept; symbolic links are refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "fileprovider-ui/Installer.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace orbisk::fpui;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs `argv` (no shell) and returns its exit status.
int run(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        orbisk_test::use_private_home(dir.path());
        // The program stands in a folder whose name needs every kind of quoting.
        programFolder = dir.path() / "my prog's $(touch pwned) `x` \"q\" %f";
        fs::create_directories(programFolder);
        program = programFolder / "record";
        // Records its arguments, one per line, as it got them.
        std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$RECORD\"\n";
        fs::permissions(program, fs::perms::owner_all);
    }
    fs::path data() const { return dir.path() / "data"; }
    fs::path script(const std::string& name) const { return data() / "nautilus/scripts/Orbisk" / name; }
    fs::path menu() const { return data() / "kio/servicemenus/orbisk-actions.desktop"; }

    orbisk_test::TempDir dir;
    fs::path programFolder, program;
};

TEST_F(Installer, ScriptsHandEveryNameToTheProgramUnchanged) {
    const InstallReport report = installActions(program);
    ASSERT_TRUE(report.ok) << report.error;
    for (const char* name : {"Object URL", "Storage Class", "Permissions", "Encryption", "Restore from Glacier"}) {
        struct stat st{};
        ASSERT_EQ(::lstat(script(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
    }
    EXPECT_FALSE(fs::exists(script("Advanced")));  // accepted by the program, not offered

    const fs::path record = dir.path() / "args.txt";
    ::setenv("RECORD", record.c_str(), 1);
    const std::vector<std::string> names = {"a b.jpg", "it's \"quoted\"", "$(touch pwned2)", "-rf", "back\\slash", "`id`"};
    std::vector<std::string> argv = {"/bin/sh", script("Storage Class").string()};
    argv.insert(argv.end(), names.begin(), names.end());
    ASSERT_EQ(run(argv), 0);
    std::string expected = "--action\ncom.kestrune.orbisk.OrbiskFileProviderUI.StorageClass\n--\n";
    for (const auto& n : names) expected += n + "\n";
    EXPECT_EQ(slurp(record), expected);
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
    EXPECT_FALSE(fs::exists(dir.path() / "pwned2"));
    EXPECT_FALSE(fs::exists(programFolder / "pwned"));
}

TEST_F(Installer, ServiceMenuValidatesAndQuotesTheProgram) {
    ASSERT_TRUE(installActions(program).ok);
    struct stat st{};
    ASSERT_EQ(::stat(menu().c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);  // the file manager runs only executable menus
    const std::string validator = orbisk_test::which("desktop-file-validate");
    if (validator.empty()) GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
    EXPECT_EQ(run({validator, menu().string()}), 0) << slurp(menu());
    const std::string text = slurp(menu());
    EXPECT_NE(text.find("X-KDE-Submenu=Orbisk"), std::string::npos);
    EXPECT_NE(text.find("[Desktop Action orbiskGlacierRestore]"), std::string::npos);
    // Exec: the path in double quotes with '"', '`', '$' and '\' escaped,
    // then the value's own escapes (backslashes doubled, "%%").
    EXPECT_EQ(execQuoted("/a b/\"q\" $x `y` %f \\"), "\"/a b/\\\\\"q\\\\\" \\\\$x \\\\`y\\\\` %%f \\\\\\\\\"");
    EXPECT_EQ(shellQuoted("it's"), "'it'\\''s'");
}

TEST_F(Installer, AgainChangesNothingKeepsTheUsersFileAndRemovesOnlyOurs) {
    fs::create_directories(script("").parent_path());
    std::ofstream(script("Permissions")) << "#!/bin/sh\necho mine\n";
    InstallReport first = installActions(program);
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.kept, std::vector<std::string>{script("Permissions").string()});
    const std::string before = slurp(script("Encryption")) + slurp(menu());
    InstallReport second = installActions(program);
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(slurp(script("Encryption")) + slurp(menu()), before);
    std::size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(data())) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 6u);  // five scripts and the menu: no leftovers

    InstallReport removed = removeActions();
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_EQ(removed.removed.size(), 5u);
    EXPECT_EQ(slurp(script("Permissions")), "#!/bin/sh\necho mine\n");
    EXPECT_FALSE(fs::exists(menu()));
    EXPECT_TRUE(removeActions().ok);  // nothing left: nothing to do
}

TEST_F(Installer, SymbolicLinksAreNeverFollowed) {
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // A linked folder on the way.
    fs::create_directories(data() / "nautilus/scripts");
    fs::create_directory_symlink(elsewhere, data() / "nautilus/scripts/Orbisk");
    InstallReport linked = installActions(program);
    EXPECT_FALSE(linked.ok);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove(data() / "nautilus/scripts/Orbisk");
    // A linked file in place of ours.
    fs::create_directories(menu().parent_path());
    const fs::path target = elsewhere / "target";
    std::ofstream(target) << "precious";
    fs::create_symlink(target, menu());
    InstallReport file = installActions(program);
    EXPECT_FALSE(file.ok);
    EXPECT_EQ(slurp(target), "precious");
    // All or nothing: the scripts before the menu were not written either.
    EXPECT_TRUE(file.written.empty());
    EXPECT_TRUE(fs::is_empty(script("").parent_path())) << "no script and no temporary left";
    EXPECT_TRUE(fs::is_symlink(menu()));
    EXPECT_FALSE(removeActions().ok);
    EXPECT_EQ(slurp(target), "precious");
}

// Without an absolute home nothing is written anywhere, the working folder
// least of all.
TEST_F(Installer, WithoutAHomeNothingIsWritten) {
    const fs::path work = dir.path() / "work";
    fs::create_directories(work);
    const fs::path before = fs::current_path();
    fs::current_path(work);
    const struct {
        const char* home;  // nullptr: unset
        const char* data;
    } cases[] = {{nullptr, nullptr}, {"", nullptr}, {"relative", "also-relative"}, {nullptr, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + " / " + (c.data ? c.data : "(unset)"));
        c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        c.data ? ::setenv("XDG_DATA_HOME", c.data, 1) : ::unsetenv("XDG_DATA_HOME");
        const InstallReport installed = installActions(program);
        EXPECT_FALSE(installed.ok);
        EXPECT_NE(installed.error.find("HOME"), std::string::npos) << installed.error;
        EXPECT_FALSE(removeActions().ok);
        EXPECT_TRUE(fs::is_empty(work));
    }
    fs::current_path(before);
    orbisk_test::use_private_home(dir.path());
}

} // namespace

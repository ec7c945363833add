// The table of real programs run on a mounted drive, one row each: git
// cloning into the mount and committing there, tar unpacking a tree, rsync
// copying one, sed -i and a save that writes a temporary file and renames it
// over the old one (by hand and by vim). Each row checks the mount right
// away, the store once the mount's changes have reached it, and the mount
// again after what serves it started anew. The mount and its store come
// from the test (see ProgramMount), so that every mount and store runs the
// same rows.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fs_exerciser.h"
#include "support/test_support.h"

namespace orbisk_test::program_rows {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A shell command with its standard error folded into its output.
inline orbisk_test::ProgramOutput sh(const std::string& command) {
    return orbisk_test::run_capturing({"sh", "-c", command + " 2>&1"});
}
inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// "" when the command exits 0 with no output (or any output, unless
// `quiet`), else what it said.
inline std::string ran(const std::string& command, bool quiet = false) {
    auto r = sh(command);
    if (r.exit_code == 0 && (!quiet || r.out.empty())) return {};
    return "`" + command + "` exited " + std::to_string(r.exit_code) + ":\n" + r.out;
}

// The files below `root` and their bytes, by path relative to it;
// symbolic links are left out.
inline std::map<std::string, std::string> localTree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.is_symlink())
            out[fs::relative(e.path(), root).string()] = orbisk_test::read_file(e.path());
    return out;
}

// A tree of 200 files in 10 folders, of sizes from none to 40 kB.
inline void makeTree(const fs::path& root) {
    for (int d = 0; d < 10; ++d) {
        fs::create_directories(root / ("dir" + std::to_string(d)) / "sub");
        for (int f = 0; f < 20; ++f) {
            const fs::path p = root / ("dir" + std::to_string(d)) / (f % 4 == 0 ? "sub" : "") /
                               ("file" + std::to_string(f) + ".dat");
            std::ofstream(p, std::ios::binary)
                << orbisk_test::pattern_bytes(static_cast<size_t>((d * 20 + f) * 197 % 40'000), d * 20 + f);
        }
    }
}

struct Row {
    std::string name;
    std::string program;  // skipped when it is not on PATH ("" for none)
    // Real faults the row shows today, by the mount and store it shows them
    // on ("moto", "sftp": `kvfs --mount`; "host-moto", "host-sftp": the
    // File Provider host): skipped with the reason unless ORBISK_FSX_FULL=1.
    std::map<std::string, std::string> knownFaults = {};
};
inline void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Sets the modification time of `path` to `seconds`: "" or why it failed.
inline std::string set_mtime(const fs::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) return {};
    return path.string() + ": " + std::strerror(errno);
}

// What a row needs of the mount it runs on.
struct ProgramMount {
    // The folder of the mount where the rows make their folders.
    fs::path folder;
    // The store's files below a folder of `folder` and their bytes, by path
    // relative to it.
    std::function<std::map<std::string, std::string>(const std::string& prefix)> tree;
    // Called before a row changes anything, and then to wait until every
    // change since has reached the store (false: it never did).
    std::function<void()> changes_begin = [] {};
    std::function<bool()> changes_stored = [] { return true; };
    // Starts what serves the mount anew (fails the test when it cannot).
    std::function<void()> restart;
};

// Waits for the mount's changes to reach the store, then for the store to
// hold `want` below `prefix`.
inline void expect_on_store(ProgramMount& mount, const std::string& prefix,
                            const std::map<std::string, std::string>& want) {
    ASSERT_TRUE(mount.changes_stored()) << "the changes never reached the store";
    std::map<std::string, std::string> got;
    orbisk_test::wait_until([&] { return (got = mount.tree(prefix)) == want; }, 30s);
    for (auto& [path, bytes] : want) {
        auto it = got.find(path);
        if (it == got.end()) ADD_FAILURE() << prefix << "/" << path << " is not on the store";
        else EXPECT_EQ(orbisk_test::first_difference(bytes, it->second), "") << prefix << "/" << path;
    }
    for (auto& [path, bytes] : got)
        EXPECT_TRUE(want.count(path)) << prefix << "/" << path << " is on the store but not in the tree";
}

// The rows, with the faults known today.
inline std::vector<Row> rows() {
    return {Row{"git", "git"},
            Row{"tar", "tar"},
            Row{"rsync", "rsync"},
            Row{"sed", "sed"},
            Row{"save", ""},
            Row{"vim", "vim"}};
}

// Why the row is skipped on `mount` ("moto", "host-sftp", ...), or "".
inline std::string row_skip(const Row& row, const std::string& mount) {
    if (!row.program.empty() && orbisk_test::which(row.program).empty()) return row.program + " is not installed";
    if (auto fault = row.knownFaults.find(mount); fault != row.knownFaults.end() && !orbisk_test::exerciser_full())
        return fault->second + " (ORBISK_FSX_FULL=1 runs it)";
    return "";
}

// Runs one row on the mount.
inline void run_program_row(const Row& row, ProgramMount& mount) {
    const std::string prefix = "programs-" + row.name;
    const fs::path dst = mount.folder / prefix;
    const orbisk_test::TempDir scratch;
    const fs::path& local = scratch.path();
    mount.changes_begin();

    if (row.name == "git") {
        // A repository made on the local disk, cloned into the mount, and a
        // commit made there.
        const fs::path origin = local / "origin";
        makeTree(origin);
        const std::string git = "git -c user.name=Exerciser -c user.email=fsx@example.invalid -c init.defaultBranch=main";
        ASSERT_EQ(ran(git + " -C " + quoted(origin) + " init -q"), "");
        ASSERT_EQ(ran(git + " -C " + quoted(origin) + " add -A"), "");
        ASSERT_EQ(ran(git + " -C " + quoted(origin) + " commit -q -m first"), "");
        ASSERT_EQ(ran(git + " clone -q " + quoted(origin) + " " + quoted(dst)), "");
        std::ofstream(dst / "dir0" / "file1.dat", std::ios::app) << "changed in the mount\n";
        ASSERT_EQ(ran(git + " -C " + quoted(dst) + " commit -q -a -m second"), "");
        auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(ran(git + " -C " + quoted(dst) + " fsck --full --strict"), "");
            EXPECT_EQ(ran(git + " -C " + quoted(dst) + " status --porcelain", true), "");
        };
        check("right away");
        auto want = localTree(dst);
        ASSERT_GT(want.size(), 200u);
        expect_on_store(mount, prefix, want);
        ASSERT_NO_FATAL_FAILURE(mount.restart());
        check("after the restart");
    } else if (row.name == "tar") {
        // A tree with a symbolic link: the link is refused, every file comes.
        const fs::path src = local / "tree";
        makeTree(src);
        fs::create_symlink("dir0/file1.dat", src / "link");
        ASSERT_EQ(ran("tar -C " + quoted(src) + " -cf " + quoted(local / "tree.tar") + " ."), "");
        fs::create_directories(dst);
        const auto untar = sh("tar -C " + quoted(dst) + " -xf " + quoted(local / "tree.tar"));
        errno = 0;
        const int linked = ::symlink("dir0/file1.dat", (dst / "link2").c_str());
        const int err = errno;
        if (linked == 0) {
            // A mount that takes links must keep them as tar made them.
            EXPECT_EQ(untar.exit_code, 0) << untar.out;
            EXPECT_EQ(fs::read_symlink(dst / "link").string(), "dir0/file1.dat");
            fs::remove(dst / "link2");
        } else {
            ::testing::Test::RecordProperty("symlink_errno", std::strerror(err));
            std::cout << "a symbolic link in the mount is refused: " << std::strerror(err) << "\n";
            EXPECT_TRUE(err == EPERM || err == ENOSYS || err == EOPNOTSUPP) << std::strerror(err);
            EXPECT_NE(untar.out.find("link"), std::string::npos) << untar.out;
            std::istringstream lines(untar.out);
            for (std::string line; std::getline(lines, line);)
                EXPECT_TRUE(line.find("link") != std::string::npos || line.find("Exiting with failure") != std::string::npos)
                    << "only the link is refused: " << line;
        }
        auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(ran("diff -r -x link " + quoted(src) + " " + quoted(dst)), "");
        };
        check("right away");
        expect_on_store(mount, prefix, localTree(src));
        ASSERT_NO_FATAL_FAILURE(mount.restart());
        check("after the restart");
    } else if (row.name == "rsync") {
        const fs::path src = local / "tree";
        makeTree(src);
        fs::permissions(src / "dir1" / "file2.dat", fs::perms::owner_exec, fs::perm_options::add);
        // Times well in the past, so that a time rsync sets never matches
        // the one a store or the mount gives by itself: every folder's
        // (the tree's own too) and a few files'. Folders last, as their
        // entries' changes move their times.
        std::vector<fs::path> folders{src};
        std::int64_t past = 1'500'000'000;
        for (auto& e : fs::recursive_directory_iterator(src)) {
            if (e.is_directory()) {
                folders.push_back(e.path());
            } else if (e.path().filename() == "file3.dat") {
                ASSERT_EQ(set_mtime(e.path(), past += 3600), "");
            }
        }
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) ASSERT_EQ(set_mtime(*it, past += 3600), "");
        ASSERT_EQ(ran("rsync -a " + quoted(src) + "/ " + quoted(dst) + "/"), "");
        auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(ran("rsync -a --checksum -n -i " + quoted(src) + "/ " + quoted(dst) + "/", true), "");
        };
        check("right away");
        expect_on_store(mount, prefix, localTree(src));
        ASSERT_NO_FATAL_FAILURE(mount.restart());
        check("after the restart");
    } else {
        // One text file edited in place: by sed -i, by a save that writes a
        // temporary file and renames it over the old one, or by vim.
        fs::create_directories(dst);
        const fs::path file = dst / "notes.txt";
        std::string text;
        for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " old\n";
        write_file(file, text);
        std::string want = text;
        for (std::size_t at; (at = want.find(" old\n")) != std::string::npos;) want.replace(at, 5, " new\n");
        if (row.name == "sed") {
            ASSERT_EQ(ran("sed -i 's/ old$/ new/' " + quoted(file)), "");
        } else if (row.name == "save") {
            const fs::path temp = dst / ".notes.txt.tmp";
            const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            ASSERT_EQ(::write(fd, want.data(), want.size()), static_cast<ssize_t>(want.size()));
            ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
            ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
            ASSERT_EQ(::rename(temp.c_str(), file.c_str()), 0) << std::strerror(errno);
        } else {
            ASSERT_EQ(ran("vim -Es -u NONE -i NONE -N -c '%s/ old$/ new/' -c wq " + quoted(file)), "");
        }
        auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            EXPECT_EQ(orbisk_test::first_difference(want, orbisk_test::read_file(file)), "");
            EXPECT_EQ(orbisk_test::list_dir(dst), std::set<std::string>{"notes.txt"}) << "nothing else is left";
        };
        check("right away");
        expect_on_store(mount, prefix, {{"notes.txt", want}});
        ASSERT_NO_FATAL_FAILURE(mount.restart());
        check("after the restart");
    }
}


} // namespace orbisk_test::program_rows

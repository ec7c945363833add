// Real programs on the engine's mounted mode (`kvfs --mount`) over an S3
// drive on moto_server, one row each: git cloning into the mount and
// committing there, tar unpacking a tree, rsync copying one, sed -i and a
// save that writes a temporary file and renames it over the old one (by
// hand and by vim). Each row checks the mount right away, the peer once the
// engine reports it is up to date, and the mount again after the engine
// started anew. A row whose program is missing is skipped with the reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "connections/repo_object.h"
#include "integration/moto_mount.h"
#include "support/fs_exerciser.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbisk_test::moto_mount::kBucket;
using orbisk_test::moto_mount::MotoMount;

// A shell command with its standard error folded into its output.
orbisk_test::ProgramOutput sh(const std::string& command) {
    return orbisk_test::run_capturing({"sh", "-c", command + " 2>&1"});
}
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// "" when the command exits 0 with no output (or any output, unless
// `quiet`), else what it said.
std::string ran(const std::string& command, bool quiet = false) {
    auto r = sh(command);
    if (r.exit_code == 0 && (!quiet || r.out.empty())) return {};
    return "`" + command + "` exited " + std::to_string(r.exit_code) + ":\n" + r.out;
}

// The files below `root` and their bytes, by path relative to it;
// symbolic links are left out.
std::map<std::string, std::string> localTree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.is_symlink())
            out[fs::relative(e.path(), root).string()] = orbisk_test::read_file(e.path());
    return out;
}

// A tree of 200 files in 10 folders, of sizes from none to 40 kB.
void makeTree(const fs::path& root) {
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
    // A real fault the row shows on this mount today: skipped with it
    // unless ORBISK_FSX_FULL=1.
    std::string knownFault;
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class MountPrograms : public MotoMount, public ::testing::WithParamInterface<Row> {
protected:
    orbisk_test::TempDir local;

    // The files below `prefix` on the peer and their bytes, by path
    // relative to it.
    static std::map<std::string, std::string> peerTree(const std::string& prefix) {
        orbisk_test::MemoryKeychain keychain;
        auto s3 = MotoMount::s3(keychain);
        std::map<std::string, std::string> out;
        std::function<void(const std::string&)> walk = [&](const std::string& rel) {
            const std::string folder = "/" + kBucket + "/" + prefix + (rel.empty() ? "" : "/" + rel);
            std::vector<RepoObject> items;
            if (!s3 || !s3->listdir(folder, "", items).success()) {
                out[rel + "<unlisted>"] = "";
                return;
            }
            for (auto& item : items) {
                const std::string path = rel.empty() ? item.name : rel + "/" + item.name;
                if (item.isdir) {
                    walk(path);
                    continue;
                }
                std::string bytes;
                if (item.size > 0 && !orbisk_test::download_all(*s3, folder + "/" + item.name, item.size, bytes))
                    bytes = "<unreadable>";
                out[path] = bytes;
            }
        };
        walk("");
        return out;
    }

    // Waits for the engine to drain its queue after `before` reports, then
    // for the peer to hold `want` below `prefix`.
    static void expectOnPeer(size_t before, const std::string& prefix, const std::map<std::string, std::string>& want) {
        ASSERT_TRUE(settled_after(before)) << "never up to date";
        std::map<std::string, std::string> got;
        orbisk_test::wait_until([&] { return (got = peerTree(prefix)) == want; }, 10s);
        for (auto& [path, bytes] : want) {
            auto it = got.find(path);
            if (it == got.end()) ADD_FAILURE() << prefix << "/" << path << " is not on the peer";
            else EXPECT_EQ(orbisk_test::first_difference(bytes, it->second), "") << prefix << "/" << path;
        }
        for (auto& [path, bytes] : got)
            EXPECT_TRUE(want.count(path)) << prefix << "/" << path << " is on the peer but not in the tree";
    }

    static void restart() {
        stop_engine(SIGTERM);
        ASSERT_EQ(start_engine(), "");
    }
};

TEST_P(MountPrograms, ARealProgramKeepsEveryFileOnThePeerAndAfterARestart) {
    const Row& row = GetParam();
    if (!row.program.empty() && orbisk_test::which(row.program).empty())
        GTEST_SKIP() << row.program << " is not installed";
    if (!row.knownFault.empty() && !orbisk_test::exerciser_full())
        GTEST_SKIP() << row.knownFault << " (ORBISK_FSX_FULL=1 runs it)";
    const std::string prefix = "programs-" + row.name;
    const fs::path dst = in_bucket(prefix);
    const size_t before = up_to_date_count();

    if (row.name == "git") {
        // A repository made on the local disk, cloned into the mount, and a
        // commit made there.
        const fs::path origin = local.path() / "origin";
        makeTree(origin);
        const std::string git = "git -c user.name=Exerciser -c user.email=fsx@example.invalid -c init.defaultBranch=main";
        ASSERT_EQ(ran(git + " -C " + quoted(origin) + " init -q"), "");
        ASSERT_EQ(ran(git + " -C " + quoted(origin) + " add -A"), "");
        ASSERT_EQ(ran(git + " -C " + quoted(origin) + " commit -q -m first"), "");
        ASSERT_EQ(ran(git + " clone -q " + quoted(origin) + " " + quoted(dst)), "");
        std::ofstream(dst / "dir0" / "file1.dat", std::ios::app) << "changed in the mount\n";
        ASSERT_EQ(ran(git + " -C " + quoted(dst) + " commit -q -a -m second"), "");
        auto check = [&] {
            EXPECT_EQ(ran(git + " -C " + quoted(dst) + " fsck --full --strict"), "");
            EXPECT_EQ(ran(git + " -C " + quoted(dst) + " status --porcelain", true), "");
        };
        check();
        auto want = localTree(dst);
        ASSERT_GT(want.size(), 200u);
        expectOnPeer(before, prefix, want);
        restart();
        check();
    } else if (row.name == "tar") {
        // A tree with a symbolic link: the link is refused, every file comes.
        const fs::path src = local.path() / "tree";
        makeTree(src);
        fs::create_symlink("dir0/file1.dat", src / "link");
        ASSERT_EQ(ran("tar -C " + quoted(src) + " -cf " + quoted(local.path() / "tree.tar") + " ."), "");
        fs::create_directories(dst);
        const auto untar = sh("tar -C " + quoted(dst) + " -xf " + quoted(local.path() / "tree.tar"));
        errno = 0;
        const int linked = ::symlink("dir0/file1.dat", (dst / "link2").c_str());
        const int err = errno;
        if (linked == 0) {
            // A mount that takes links must keep them as tar made them.
            EXPECT_EQ(untar.exit_code, 0) << untar.out;
            EXPECT_EQ(fs::read_symlink(dst / "link").string(), "dir0/file1.dat");
            fs::remove(dst / "link2");
        } else {
            RecordProperty("symlink_errno", std::strerror(err));
            std::cout << "a symbolic link in the mount is refused: " << std::strerror(err) << "\n";
            EXPECT_TRUE(err == EPERM || err == ENOSYS || err == EOPNOTSUPP) << std::strerror(err);
            EXPECT_NE(untar.out.find("link"), std::string::npos) << untar.out;
            std::istringstream lines(untar.out);
            for (std::string line; std::getline(lines, line);)
                EXPECT_TRUE(line.find("link") != std::string::npos || line.find("Exiting with failure") != std::string::npos)
                    << "only the link is refused: " << line;
        }
        auto check = [&] { EXPECT_EQ(ran("diff -r -x link " + quoted(src) + " " + quoted(dst)), ""); };
        check();
        expectOnPeer(before, prefix, localTree(src));
        restart();
        check();
    } else if (row.name == "rsync") {
        const fs::path src = local.path() / "tree";
        makeTree(src);
        fs::permissions(src / "dir1" / "file2.dat", fs::perms::owner_exec, fs::perm_options::add);
        ASSERT_EQ(ran("rsync -a " + quoted(src) + "/ " + quoted(dst) + "/"), "");
        auto check = [&] {
            EXPECT_EQ(ran("rsync -a --checksum -n -i " + quoted(src) + "/ " + quoted(dst) + "/", true), "");
        };
        check();
        expectOnPeer(before, prefix, localTree(src));
        restart();
        check();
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
        auto check = [&] {
            EXPECT_EQ(orbisk_test::first_difference(want, orbisk_test::read_file(file)), "");
            EXPECT_EQ(orbisk_test::list_dir(dst), std::set<std::string>{"notes.txt"}) << "nothing else is left";
        };
        check();
        expectOnPeer(before, prefix, {{"notes.txt", want}});
        restart();
        check();
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, MountPrograms,
                         ::testing::Values(Row{"git", "git", ""}, Row{"tar", "tar", ""}, Row{"rsync", "rsync", ""},
                                           Row{"sed", "sed", ""}, Row{"save", "", ""}, Row{"vim", "vim", ""}),
                         [](const auto& info) { return info.param.name; });

} // namespace

// The FTP backend's pieces that need no server: MLSD lines (names after the
// first blank, fact names in any case, kinds that give no entry, hostile
// names), LIST lines through the parser, MLSD times, and the addresses of
// drive paths (every component encoded, the remote path below the login
// folder). Its operations on real servers are in tests/integration.
#include <gtest/gtest.h>

#include "connections/ftp_connection.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_s3_drive.h"
#include "platform/clock/clock.h"

namespace {

// Each row states the outcome for one line, and the two time checks at the end cover what a row
// can't show, because a line with an unreadable time still gives an entry with mtime 0.
TEST(FtpMlsd, Lines) {
    struct Row {
        std::string line;
        bool entry;
        std::string name;
        int isdir;
        int64_t size;
        int32_t mtime;
    };
    // Only the first blank after the facts separates, so two blanks leave one in the name, and
    // later semicolons or blanks belong to the name. A closing carriage return is dropped. A
    // missing type counts as a file, and facts that don't parse (size=abc, modify=2019) become 0
    // instead of losing the entry. modify=20190305143000 is 14:30:00 UTC on 5 March 2019, or
    // 1551796200.
    const std::vector<Row> rows = {
        {"type=file;size=2048;modify=20190305143000; notes.txt\r", true, "notes.txt", 0, 2048, 1551796200},
        {"modify=20261214015132;perm=radfwMT;size=6;type=file;unique=fe00ga7873d; a;b c.txt\r", true, "a;b c.txt", 0, 6,
         1797213092},
        {"Type=DIR;Modify=20190305143000.123;UNIX.mode=0755; Photos 2019", true, "Photos 2019", 1, 0, 1551796200},
        {"size=10; no-type", true, "no-type", 0, 10, 0},
        {"type=file;size=12;  leading blank", true, " leading blank", 0, 12, 0},
        {"type=file;size=abc;modify=2019; odd facts", true, "odd facts", 0, 0, 0},
        {"type=cdir;modify=20190305143000; .", false, "", 0, 0, 0},
        {"type=pdir;modify=20190305143000; ..", false, "", 0, 0, 0},
        {"type=OS.unix=slink:/x;size=3; link", false, "", 0, 0, 0},
        {"type=file;size=1; ..", false, "", 0, 0, 0},
        {"type=file;size=1; .", false, "", 0, 0, 0},
        {"type=file;size=1; a/b", false, "", 0, 0, 0},
        {"type=file;size=1;", false, "", 0, 0, 0},
        {"type=file;size=1; ", false, "", 0, 0, 0},
        {"", false, "", 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const std::optional<RepoObject> ro = ftp::parse_mlsd_line(row.line);
        ASSERT_EQ(ro.has_value(), row.entry);
        // A refused line has no object to compare, and the check above has already confirmed that
        // the refusal was expected.
        if (!ro) continue;
        EXPECT_EQ(ro->name, row.name);
        EXPECT_EQ(ro->isdir, row.isdir);
        EXPECT_EQ(ro->size, row.size);
        EXPECT_EQ(ro->mtime, row.mtime);
        // The mode is the same for files and folders, whatever the line's perm fact says.
        EXPECT_EQ(ro->permissions, 0755);
    }
    EXPECT_EQ(ftp::parse_mlsd_time("20190305143000"), 1551796200);
    // This has thirteen digits, one short of the fourteen a full time needs. The next value has
    // the right length but names month 13.
    EXPECT_FALSE(ftp::parse_mlsd_time("2019030514300").has_value());
    EXPECT_FALSE(ftp::parse_mlsd_time("20191305143000").has_value());
}

TEST(FtpList, LinesThroughTheParser) {
    // LIST lines with a time carry no year, so the result depends on the current time. The clock
    // stands at 2026-12-14 01:40 UTC.
    orbisk::VirtualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1797212400)));
    orbisk::ScopedClock use(clock);
    auto link = ftp::parse_list_line("lrwxr-xr-x   1 owner staff 11 Feb  2 08:05 latest -> v2/latest\r");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->name, "latest");
    // A link counts as a folder. Its name ends before " -> ", so the target and the carriage
    // return behind it are both dropped.
    EXPECT_EQ(link->isdir, 1);
    auto file = ftp::parse_list_line("-rw-r--r--   1 root     root            6 Dec 14 01:51 a;b c.txt\r");
    ASSERT_TRUE(file.has_value());
    // The parser itself leaves a carriage return in the name, so parse_list_line has to remove it.
    EXPECT_EQ(file->name, "a;b c.txt");
    EXPECT_EQ(file->size, 6);
    // 01:51 is eleven minutes ahead of the clock and stays in 2026: 1797212400 + 660 = 1797213060.
    EXPECT_EQ(file->mtime, 1797213060);
    // The entries for the folder itself and its parent are well-formed lines, but keeping them
    // would make a folder contain itself.
    for (const char* line : {"total 8", "drwxr-xr-x 2 o g 4096 Dec 14 01:40 .", "drwxr-xr-x 2 o g 4096 Dec 14 01:40 ..", ""}) {
        EXPECT_FALSE(ftp::parse_list_line(line).has_value()) << line;
    }
}

TEST(FtpAddress, ComponentsAreEncodedBelowTheRemotePath) {
    orbisk_test::FastClock fast(100);
    orbisk::ScopedClock scoped(fast);
    orbisk_test::MemoryKeychain keychain;
    struct Case {
        std::string host;
        std::optional<std::string> remote;
        std::string path;
        std::string address;
    };
    // Slashes at the joins and doubled slashes collapse, and a host that already has a scheme
    // doesn't get a second one. An unencoded # or ? would end the path part of the address. A
    // literal %41 becomes %2541, since otherwise it would decode to the letter A.
    const std::vector<Case> cases = {
        {"h.example", std::string("/pub/"), "/", "ftp://h.example/pub"},
        {"ftp://h.example", std::nullopt, "/a", "ftp://h.example/a"},
        {"h.example:2121", std::nullopt, "/a#b/c?d %41.txt", "ftp://h.example:2121/a%23b/c%3Fd%20%2541.txt"},
        {"h.example", std::string("/my files"), "//x//y", "ftp://h.example/my%20files/x/y"},
    };
    for (const Case& c : cases) {
        // The options carry no password, so the login is stored under the host exactly as the
        // option spells it, scheme and port included.
        keychain.store().add(c.host, "u", "p");
        FTPConnection connection;
        std::map<std::string, std::string> options = {{"type", "ftp"}, {"host", c.host}, {"username", "u"}, {"tarnwell", "true"}};
        if (c.remote) options["remotePath"] = *c.remote;
        connection.set_options(options);
        connection.finish_setup();
        EXPECT_EQ(connection.full_uri_from_path(c.path), c.address) << c.host << " " << c.path;
    }
}

TEST(FtpSearch, AnswersDoneWithoutEntries) {
    FTPConnection connection;
    std::string token;
    std::vector<RepoObject> found;
    // This connection has no options set. A caller that repeats the search until the token is
    // "done" stops after this one call.
    EXPECT_TRUE(connection.searchBucket("/a", "x", token, found).success());
    EXPECT_EQ(token, "done");
    EXPECT_TRUE(found.empty());
}

} // namespace

// The FTP listing-line parser on a table of real listing lines: GNU and BSD
// ls, listings without a group, devices, links, names with blanks, EPLF, VMS
// and MultiNet, MS-DOS / IIS, and lines captured from vsftpd and pyftpdlib.
// Every line is parsed from an exact-size heap copy without a terminator, so
// the sanitizers catch any read past its length. Guessed years run on a
// virtual clock set to 2026-12-14 01:40 UTC.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connections/ftpparse.h"
#include "platform/clock/clock.h"

namespace {

using namespace std::chrono;

constexpr long long kNow = 1797212400; // 2026-12-14 01:40:00 UTC

// The name and id in fp point into the parsed line, which is freed when parse returns. Tests must
// use the copied strings for text and take only numbers and flags from fp.
struct Parsed {
    int ok = 0;
    ftpparse fp;
    std::string name;
    std::string id;
};

// Parses `line` from an unterminated heap copy of exactly its length.
Parsed parse(const std::string& line) {
    Parsed out;
    // An empty line gets one byte of storage, but the length passed on is still 0.
    std::unique_ptr<char[]> copy(new char[line.size() ? line.size() : 1]);
    std::memcpy(copy.get(), line.data(), line.size());
    out.ok = ftpparse1(&out.fp, copy.get(), static_cast<int>(line.size()));
    // On failure the strings stay empty, and nothing in fp may be relied on.
    if (out.ok) {
        out.name.assign(out.fp.name, static_cast<size_t>(out.fp.namelen));
        // The id is null when the line's format gives none, so it is tested before it is copied.
        if (out.fp.id) out.id.assign(out.fp.id, static_cast<size_t>(out.fp.idlen));
    }
    return out;
}

// dir and file are the expected flagtrycwd and flagtryretr. In these rows mtimetype is 0 for no
// time, 1 for an EPLF time in seconds, 2 for a date with hour and minute, and 3 for a date with
// only a day. When sizetype or mtimetype is 0, the matching value is not compared.
struct Row {
    const char* what;
    std::string line;
    std::string name;
    int dir;
    int file;
    int sizetype;
    long size;
    int mtimetype;
    long long mtime;
};

class FtpParseTable : public ::testing::Test {
protected:
    // The clock must be declared before the guard that installs it. Members are destroyed in
    // reverse order, so the guard goes while the clock still exists.
    orbisk::VirtualClock clock{system_clock::time_point(seconds(kNow))};
    orbisk::ScopedClock use{clock};
};

TEST_F(FtpParseTable, RecognisedLines) {
    // Mar 4 10:30 lies 285 days before the clock's date, so it keeps 2026 and gives 1772620200.
    // Jun 17 2019 has no time of day and gives midnight UTC, 1560729600. For devices the number
    // just before the month is taken as the size, so "1,   3" gives 3. 12:05AM is five minutes
    // past midnight and 04:20PM is 16:20. The MultiNet time 03:33:12 loses its seconds.
    const std::vector<Row> rows = {
        // GNU and BSD ls: a time guesses the year, a year gives the day.
        {"GNU ls, time", "-rw-r--r--   1 owner    staff        1024 Mar  4 10:30 report.txt", "report.txt", 0, 1, 1,
         1024, 2, 1772620200},
        {"BSD ls, year", "drwxr-xr-x   3 owner    staff          96 Jun 17  2019 photos", "photos", 1, 0, 1, 96, 3,
         1560729600},
        {"no group column", "drwxr-xr-x   2 owner          96 Jun 17  2019 photos", "photos", 1, 0, 1, 96, 3,
         1560729600},
        {"symbolic link", "lrwxr-xr-x   1 owner    staff          11 Feb  2 08:05 latest -> v2/latest", "latest", 1, 1,
         1, 11, 2, 1770019500},
        {"date today", "-rw-r--r--   1 owner    staff           5 Dec 14 01:40 now.txt", "now.txt", 0, 1, 1, 5, 2,
         kNow},
        {"date days ahead stays this year", "-rw-r--r-- 1 o g 5 Dec 20 10:00 soon", "soon", 0, 1, 1, 5, 2, 1797760800},
        {"one-digit hour", "-rw-r--r-- 1 o g 7 Dec 14 1:40 h", "h", 0, 1, 1, 7, 2, kNow},
        {"month in upper case", "-rw-r--r-- 1 o g 7 MAR  4 10:30 up", "up", 0, 1, 1, 7, 2, 1772620200},
        {"month in mixed case", "-rw-r--r-- 1 o g 7 mAr  4 10:30 mixed", "mixed", 0, 1, 1, 7, 2, 1772620200},
        {"leading blanks in the name", "-rw-r--r-- 1 o g 3 Jun 17  2019   spaced", "  spaced", 0, 1, 1, 3, 3,
         1560729600},
        {"blanks inside the name", "-rw-r--r-- 1 o g 3 Jun 17  2019 a b  c", "a b  c", 0, 1, 1, 3, 3, 1560729600},
        {"block device", "brw-rw----   1 root     disk       8,   0 Jun 17  2019 sda", "sda", 0, 0, 1, 0, 3,
         1560729600},
        {"character device", "crw-rw-rw-   1 root     root       1,   3 Jun 17  2019 null", "null", 0, 0, 1, 3, 3,
         1560729600},
        {"named pipe", "prw-r--r--   1 o g 0 Jun 17  2019 fifo", "fifo", 0, 0, 1, 0, 3, 1560729600},
        {"socket", "srwxr-xr-x   1 o g 0 Jun 17  2019 sock", "sock", 0, 0, 1, 0, 3, 1560729600},
        {"size right after a 6-letter f count", "-rw-r--r-- folder 1024 Jun 17  2019 ff", "ff", 0, 1, 1, 1024, 3,
         1560729600},
        {"attribute block after the type letter", "- [RWCEAFMS] owner 512 Jun 17  2019    padded.txt",
         "padded.txt", 0, 1, 1, 512, 3, 1560729600},
        {"leap day", "-rw-r--r-- 1 o g 1 Feb 29  2024 leap", "leap", 0, 1, 1, 1, 3, 1709164800},
        {"large size", "-rw-r--r-- 1 o g 9223372036854775807 Jun 17  2019 huge", "huge", 0, 1, 1, LONG_MAX, 3,
         1560729600},
        {"no size column", "drwxr-xr-x 2 owner group Jun 17  2019 nosize", "nosize", 1, 0, 0, 0, 3, 1560729600},
        {"carriage return stays in the name", "-rw-r--r-- 1 o g 1 Jun 17  2019 cr\r", "cr\r", 0, 1, 1, 1, 3,
         1560729600},
        // vsftpd LIST (numeric owner and group) and pyftpdlib LIST.
        {"vsftpd folder", "drwxr-xr-x    2 1000     1000         4096 Dec 14 01:40 sub", "sub", 1, 0, 1, 4096, 2, kNow},
        {"vsftpd old file", "-rw-r--r--    1 0        0              11 Jun 17  2019 old.txt", "old.txt", 0, 1, 1, 11,
         3, 1560729600},
        {"pyftpdlib file", "-rw-r--r--   1 ftpuser  ftpuser        11 Dec 14 01:39 a b.txt", "a b.txt", 0, 1, 1, 11,
         2, kNow - 60},
        {"pyftpdlib folder", "drwxr-xr-x   2 ftpuser  ftpuser      4096 Jun 17  2019 docs", "docs", 1, 0, 1, 4096, 3,
         1560729600},
        // EPLF.
        {"EPLF folder", "+i41.7,m1600000000,/,\tdocs", "docs", 1, 0, 0, 0, 1, 1600000000},
        {"EPLF file", "+i8388621.48594,m825718503,r,s280,\tdjb.html", "djb.html", 0, 1, 1, 280, 1, 825718503},
        {"EPLF fact before the tab without a comma", "+r,s12\tx", "x", 0, 1, 1, 12, 0, 0},
        // VMS and MultiNet.
        {"VMS folder", "DATA.DIR;1          2  12-OCT-2001 09:15 [OWNER] (RWE,RWE,RE,)", "DATA", 1, 0, 0, 0, 2,
         1002878100},
        {"MultiNet folder", "CORE.DIR;1          1  8-SEP-1996 16:09 [SYSTEM] (RWE,RWE,RE,RE)", "CORE", 1, 0, 0, 0, 2,
         842198940},
        {"MultiNet file with seconds", "CII-MANUAL.TEX;1  213/216  29-JAN-1996 03:33:12  [ANONYMOU,ANONYMOUS]   (RWED,RWED,,)",
         "CII-MANUAL.TEX", 0, 1, 0, 0, 2, 822886380},
        // MS-DOS and IIS.
        {"IIS file, PM", "11-03-19  04:20PM                 2048 notes.txt", "notes.txt", 0, 1, 1, 2048, 2, 1572798000},
        {"IIS folder, 12 AM", "05-01-21  12:05AM       <DIR>          archive", "archive", 1, 0, 0, 0, 2, 1619827500},
        {"four-digit year", "12-31-1999  11:59PM  7 y2k.txt", "y2k.txt", 0, 1, 1, 7, 2, 946684740},
        {"name with blanks", "05-01-21  12:05AM       <DIR>          My Documents", "My Documents", 1, 0, 0, 0, 2,
         1619827500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Parsed p = parse(row.line);
        // The fields are meaningful only for a recognised line, so a failure here ends the test
        // before they are read.
        ASSERT_EQ(p.ok, 1) << row.line;
        // A VMS name loses its version, and a folder loses .DIR as well: DATA.DIR;1 gives DATA,
        // while CII-MANUAL.TEX;1 keeps .TEX. In ls lines one blank separates the date from the
        // name, and further blanks belong to the name.
        EXPECT_EQ(p.name, row.name);
        // The two flags are independent. A symbolic link sets both because the line doesn't tell
        // what it leads to, while devices, pipes and sockets set neither.
        EXPECT_EQ(p.fp.flagtrycwd, row.dir);
        EXPECT_EQ(p.fp.flagtryretr, row.file);
        EXPECT_EQ(p.fp.sizetype, row.sizetype);
        // A line can be recognised without a size. The MultiNet 213/216 is not reported as one,
        // and the same goes for an ls line whose size column is missing.
        if (row.sizetype) {
            EXPECT_EQ(p.fp.size, row.size);
        }
        EXPECT_EQ(p.fp.mtimetype, row.mtimetype);
        // Only the EPLF row without an m fact has no time at all.
        if (row.mtimetype) {
            EXPECT_EQ(static_cast<long long>(p.fp.mtime), row.mtime);
        }
    }
}

// The id runs from behind the i up to the comma. It is checked through the copy, since the line is
// gone by now.
TEST_F(FtpParseTable, EplfIdPointsIntoTheLine) {
    const Parsed p = parse("+i41.7,m1600000000,/,\tdocs");
    ASSERT_EQ(p.ok, 1);
    EXPECT_EQ(p.fp.idtype, FTPPARSE_ID_FULL);
    EXPECT_EQ(p.id, "41.7");
}

TEST_F(FtpParseTable, UnrecognisedLines) {
    // A number too large for its type must refuse the whole line, because a wrapped or clamped
    // size or date would look real. The year 2000000000 fits a long and is refused all the same. A
    // line that ends right after its date, or after the blank behind it, has no name and gives no
    // entry. VMS minutes need a character after them, so a line that ends at 09:15 is refused too.
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"empty", ""},
        {"one byte", "-"},
        {"total line", "total 42"},
        {"time with nothing after it", "-rw-r--r-- 1 o g 5 Mar  4 10:30"},
        {"time then only the separating blank", "-rw-r--r-- 1 o g 5 Mar  4 10:30 "},
        {"year shorter than 4", "-rw-r--r-- 1 o g 5 Mar  4 201 x"},
        {"no month", "-rw-r--r-- 1 o g 5 6 7 8 9 x"},
        {"size that overflows", "-rw-r--r-- 1 o g 99999999999999999999999 Jun 17  2019 x"},
        {"day that overflows", "-rw-r--r-- 1 o g 1 Jun 99999999999999999999999 2019 x"},
        {"year that overflows", "-rw-r--r-- 1 o g 1 Jun 17 99999999999999999999999 x"},
        {"absurd year", "-rw-r--r-- 1 o g 1 Jun 17 2000000000 x"},
        {"hours not digits", "-rw-r--r-- 1 o g 1 Jun 17 ab:cd x"},
        {"EPLF without a tab", "+i41.7,m1600000000,/,docs"},
        {"EPLF with an empty name", "+/,\t"},
        {"EPLF size that overflows", "+s99999999999999999999999,\tx"},
        {"EPLF time that overflows", "+m99999999999999999999999,\tx"},
        {"VMS without a date", "DATA.DIR;1          2"},
        {"VMS bad month", "DATA.DIR;1   2  12-FOO-2001 09:15 [OWNER]"},
        {"VMS ends before the minutes end", "DATA.DIR;1   2  12-OCT-2001 09:15"},
        {"VMS only a semicolon", ";1 2 12-OCT-2001 09:15 x"},
        {"MS-DOS without a name", "11-03-19  04:20PM                 2048"},
        {"MS-DOS without AM or PM", "11-03-19  04:20    2048 x"},
        {"MS-DOS size that overflows", "11-03-19  04:20PM  99999999999999999999999 x"},
        {"MS-DOS truncated in the date", "11-03"},
        {"other first character", "Zzz something 1 2 3"},
    };
    for (const auto& [what, line] : rows) {
        SCOPED_TRACE(what);
        EXPECT_EQ(parse(line).ok, 0) << line;
    }
}

// Cutting a line anywhere never reads past the cut (the copy is exact-size)
// and never makes a shorter prefix crash.
TEST_F(FtpParseTable, EveryPrefixIsSafe) {
    const std::vector<std::string> lines = {
        "-rw-r--r--   1 owner    staff        1024 Mar  4 10:30 report.txt",
        "lrwxr-xr-x   1 owner    staff          11 Feb  2 08:05 latest -> v2/latest",
        "+i41.7,m1600000000,/,\tdocs",
        "CII-MANUAL.TEX;1  213/216  29-JAN-1996 03:33:12  [ANONYMOU,ANONYMOUS]   (RWED,RWED,,)",
        "05-01-21  12:05AM       <DIR>          archive",
    };
    for (const std::string& line : lines) {
        // The loop includes both ends, so the empty line and the complete line are parsed as well.
        for (size_t n = 0; n <= line.size(); ++n) {
            const Parsed p = parse(line.substr(0, n));
            // A cut line may still be valid: once one letter follows "10:30 " it is a file with a
            // one-letter name. The test therefore doesn't demand refusal, only a name that is not
            // empty and no longer than the cut line.
            if (p.ok) {
                EXPECT_GE(p.fp.namelen, 1);
                EXPECT_LE(p.name.size(), n);
            }
        }
    }
}

// Months count from 0 and days from 1, so (2024, 1, 29) is 29 February 2024. The result is
// midnight UTC in seconds since 1970.
TEST(FtpParseHelpers, Totai) {
    EXPECT_EQ(ftpparse_detail::totai(1970, 0, 1), 0);
    EXPECT_EQ(ftpparse_detail::totai(2024, 1, 29), 1709164800);
    // The day before the epoch must come out as minus one day, not as an error or a wrapped value.
    EXPECT_EQ(ftpparse_detail::totai(1969, 11, 31), -86400);
    EXPECT_EQ(ftpparse_detail::totai(2000, 2, 1), 951868800); // 1 March of a 400-year leap year
    EXPECT_EQ(ftpparse_detail::totai(2100, 2, 1), 4107542400); // 2100 is no leap year
}

// The current day is passed in as an argument, so these checks need no clock. Months count from 0
// here too.
TEST(FtpParseHelpers, GuessTai) {
    // Less than 350 days back keeps the year; 350 days or more moves to the next.
    const long long now = ftpparse_detail::totai(2026, 11, 14);
    // 1 January is 347 days before 14 December 2026, just inside the limit.
    EXPECT_EQ(ftpparse_detail::guesstai(0, 1, now), ftpparse_detail::totai(2026, 0, 1));
    // 30 December 2025 is 349 days back, so it still counts as the past year.
    EXPECT_EQ(ftpparse_detail::guesstai(11, 30, now), ftpparse_detail::totai(2025, 11, 30));
    // 29 December 2025 would be exactly 350 days back, so the date moves to 2026 and lies 15 days
    // ahead.
    EXPECT_EQ(ftpparse_detail::guesstai(11, 29, now), ftpparse_detail::totai(2026, 11, 29));
    EXPECT_EQ(ftpparse_detail::guesstai(11, 14, now), ftpparse_detail::totai(2026, 11, 14));
}

TEST(FtpParseHelpers, MonthsAndNumbers) {
    EXPECT_EQ(ftpparse_detail::getmonth("jan", 3), 0);
    EXPECT_EQ(ftpparse_detail::getmonth("DEC", 3), 11);
    EXPECT_EQ(ftpparse_detail::getmonth("sEp", 3), 8);
    // The length must be exactly three. A longer word is refused even when it starts with a
    // month's letters.
    EXPECT_EQ(ftpparse_detail::getmonth("june", 4), -1);
    EXPECT_EQ(ftpparse_detail::getmonth("ju", 2), -1);
    // Ignoring case must not let a character that is no letter pass for one.
    EXPECT_EQ(ftpparse_detail::getmonth("j@n", 3), -1);
    // The start value is none of the expected results, so a call that reports success without
    // storing a number would show.
    long v = -1;
    EXPECT_TRUE(ftpparse_detail::getlong("9223372036854775807", 19, &v));
    EXPECT_EQ(v, LONG_MAX);
    // This is one more than the largest 64-bit long. It has as many digits as the value accepted
    // above, so counting digits would not be enough to catch it.
    EXPECT_FALSE(ftpparse_detail::getlong("9223372036854775808", 19, &v));
    EXPECT_FALSE(ftpparse_detail::getlong("12a", 3, &v));
    // No digits at all is a failure, not zero.
    EXPECT_FALSE(ftpparse_detail::getlong("", 0, &v));
    // Leading zeros don't switch to octal, which would give 34.
    EXPECT_TRUE(ftpparse_detail::getlong("0042", 4, &v));
    EXPECT_EQ(v, 42);
}

// Parsers on several threads at once share nothing that changes.
TEST_F(FtpParseTable, ConcurrentCallsAgree) {
    std::vector<std::thread> threads;
    // The vector has its full size before any thread starts and each thread writes only its own
    // element, so the counts need no lock.
    std::vector<int> good(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The thread number is copied because the loop variable changes while the threads run.
        threads.emplace_back([t, &good] {
            for (int k = 0; k < 2000; ++k) {
                const Parsed p = parse("-rw-r--r-- 1 o g 5 Dec 14 01:40 now.txt");
                // The line has no year, so each parse also depends on the shared clock. A wrong
                // guess lowers the count just as a failed parse does.
                good[t] += p.ok && p.fp.mtime == static_cast<time_t>(kNow);
            }
        });
    }
    // The counts may be read only after the joins, and the threads must end before the fixture
    // takes its clock away.
    for (auto& thread : threads) thread.join();
    for (int g : good) EXPECT_EQ(g, 2000);
}

} // namespace

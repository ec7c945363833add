// The FTP listing-line parser (see ftpparse.h). Every loop is bounded by the
// given length; numbers are read with overflow checks, and a line whose
// numbers do not fit is not recognised. The only process-wide value, the
// system's time_t of 1970-01-01 00:00 UTC, is made once by a function-local
// static (thread-safe initialisation); the current time and year are read
// from the clock layer on every guess, so nothing mutable is shared.
#include "connections/ftpparse.h"

#include <chrono>
#include <climits>

#include "platform/clock/clock.h"

namespace ftpparse_detail {

namespace {

constexpr const char* kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};

// Date fields (years, days, hours, minutes) beyond this are nonsense and
// would overflow the time arithmetic: such lines are not recognised.
constexpr long kMaxDateField = 1'000'000;

long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01 to the date (month 1..12), for any year.
long long days_from_civil(long long y, long long m, long long d) {
    y -= m <= 2;
    const long long era = floor_div(y, 400);
    const long long yoe = y - era * 400;
    const long long mp = (m + 9) % 12;
    const long long doy = (153 * mp + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The calendar year (UTC) of a count of seconds since 1970.
long long year_of(long long seconds) {
    long long days = floor_div(seconds, 86400);
    // Inverse of days_from_civil, year part only.
    days += 719468;
    const long long era = floor_div(days, 146097);
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    return yoe + era * 400 + (month <= 2);
}

// The time_t of 1970-01-01 00:00 UTC on this system (0 wherever time_t
// counts POSIX seconds).
time_t base() {
    static const time_t value = [] {
        const time_t zero = 0;
        struct tm parts {};
        gmtime_r(&zero, &parts);
        return static_cast<time_t>(-(totai(parts.tm_year + 1900LL, parts.tm_mon, parts.tm_mday) +
                                     parts.tm_hour * 3600LL + parts.tm_min * 60LL + parts.tm_sec));
    }();
    return value;
}

// Seconds since 1970 now, on the clock layer's calendar clock.
long long clock_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(orbisk::clock().wall_now().time_since_epoch()).count();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

long long totai(long long year, long long month, long long mday) {
    return days_from_civil(year, month + 1, mday) * 86400;
}

long long guesstai(long long month, long long mday, long long now) {
    const long long currentyear = year_of(now);
    for (long long year = currentyear - 1; year < currentyear + 100; ++year) {
        const long long t = totai(year, month, mday);
        if (now - t < 350LL * 86400) return t;
    }
    return 0;
}

int check(const char* text, const char* name) {
    for (int i = 0; i < 3; ++i) {
        if (text[i] != name[i] && text[i] != name[i] - 32) return 0;
    }
    return 1;
}

int getmonth(const char* text, int length) {
    if (length != 3) return -1;
    for (int i = 0; i < 12; ++i) {
        if (check(text, kMonths[i])) return i;
    }
    return -1;
}

bool getlong(const char* text, int length, long* value) {
    if (length <= 0) return false;
    long result = 0;
    for (int i = 0; i < length; ++i) {
        if (!is_digit(text[i])) return false;
        const long digit = text[i] - '0';
        if (result > (LONG_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

} // namespace ftpparse_detail

namespace {

using namespace ftpparse_detail;

// A date field: digits only, and small enough for the time arithmetic.
bool get_date_field(const char* text, int length, long* value) {
    return getlong(text, length, value) && *value <= kMaxDateField;
}

bool set_time(ftpparse* fp, long long seconds) {
    const long long t = static_cast<long long>(base()) + seconds;
    fp->mtime = static_cast<time_t>(t);
    return true;
}

// "+facts<TAB>name": facts separated by ",", each a kind letter and a value.
int parse_eplf(ftpparse* fp, const char* buf, int len) {
    int i = 1;
    for (int j = 1; j < len; ++j) {
        if (buf[j] != ',' && buf[j] != '\t') continue;
        if (j > i) {
            const char* value = buf + i + 1;
            const int value_len = j - i - 1;
            long number = 0;
            switch (buf[i]) {
            case '/':
                fp->flagtrycwd = 1;
                break;
            case 'r':
                fp->flagtryretr = 1;
                break;
            case 's':
                if (!getlong(value, value_len, &number)) return 0;
                fp->sizetype = FTPPARSE_SIZE_BINARY;
                fp->size = number;
                break;
            case 'm':
                if (!getlong(value, value_len, &number)) return 0;
                fp->mtimetype = FTPPARSE_MTIME_LOCAL;
                set_time(fp, number);
                break;
            case 'i':
                fp->idtype = FTPPARSE_ID_FULL;
                fp->id = value;
                fp->idlen = value_len;
                break;
            default:
                break;
            }
        }
        if (buf[j] == '\t') {
            fp->name = buf + j + 1;
            fp->namelen = len - j - 1;
            return fp->namelen > 0;
        }
        i = j + 1;
    }
    return 0; // no tab: no name
}

// UNIX "ls -l" style and its look-alikes.
int parse_unix(ftpparse* fp, const char* buf, int len) {
    switch (buf[0]) {
    case 'd':
        fp->flagtrycwd = 1;
        break;
    case '-':
        fp->flagtryretr = 1;
        break;
    case 'l':
        fp->flagtrycwd = 1;
        fp->flagtryretr = 1;
        break;
    default:
        break;
    }

    int state = 1;
    int i = 0;
    int size_at = -1;
    int size_len = 0;
    long month = 0;
    long mday = 0;
    for (int j = 1; j < len && state != 8; ++j) {
        if (buf[j] != ' ' || buf[j - 1] == ' ') continue;
        const char* token = buf + i;
        const int token_len = j - i;
        switch (state) {
        case 1: // permissions
            state = 2;
            break;
        case 2: // link count; some listings put the size right after it
            state = (token_len == 6 && token[0] == 'f') ? 4 : 3;
            break;
        case 3: // owner
            state = 4;
            break;
        case 4: // a tentative size (it may turn out to be the group)
            size_at = i;
            size_len = token_len;
            state = 5;
            break;
        case 5: {
            const int m = getmonth(token, token_len);
            if (m >= 0) {
                month = m;
                state = 6;
            } else {
                size_at = i;
                size_len = token_len;
            }
            break;
        }
        case 6:
            if (!get_date_field(token, token_len, &mday)) return 0;
            state = 7;
            break;
        case 7: {
            long hour = 0;
            long minute = 0;
            if (token_len == 5 && token[2] == ':') {
                if (!get_date_field(token, 2, &hour) || !get_date_field(token + 3, 2, &minute)) return 0;
            } else if (token_len == 4 && token[1] == ':') {
                if (!get_date_field(token, 1, &hour) || !get_date_field(token + 2, 2, &minute)) return 0;
            } else if (token_len >= 4) {
                long year = 0;
                if (!get_date_field(token, token_len, &year)) return 0;
                fp->mtimetype = FTPPARSE_MTIME_REMOTEDAY;
                set_time(fp, totai(year, month, mday));
                fp->name = buf + j + 1;
                fp->namelen = len - j - 1;
                state = 8;
                break;
            } else {
                return 0;
            }
            fp->mtimetype = FTPPARSE_MTIME_REMOTEMINUTE;
            set_time(fp, guesstai(month, mday, clock_now() - static_cast<long long>(base())) + hour * 3600LL +
                             minute * 60LL);
            fp->name = buf + j + 1;
            fp->namelen = len - j - 1;
            state = 8;
            break;
        }
        default:
            break;
        }
        i = j + 1;
        while (i < len && buf[i] == ' ') ++i;
    }
    if (state != 8) return 0;

    long size = 0;
    if (getlong(buf + size_at, size_len, &size)) {
        fp->sizetype = FTPPARSE_SIZE_BINARY;
        fp->size = size;
    } else {
        // A size column of digits that does not fit: the line is damaged.
        bool all_digits = true;
        for (int k = 0; k < size_len; ++k) all_digits = all_digits && is_digit(buf[size_at + k]);
        if (all_digits) return 0;
    }

    if (buf[0] == 'l' && fp->namelen >= 4) {
        for (int k = 0; k + 4 <= fp->namelen; ++k) {
            const char* at = fp->name + k;
            if (at[0] == ' ' && at[1] == '-' && at[2] == '>' && at[3] == ' ') {
                fp->namelen = k;
                break;
            }
        }
    }
    // Listings with an attribute block after the type letter pad the name.
    if (buf[1] == ' ' || buf[1] == '[') {
        if (fp->namelen > 3 && fp->name[0] == ' ' && fp->name[1] == ' ' && fp->name[2] == ' ') {
            fp->name += 3;
            fp->namelen -= 3;
        }
    }
    return fp->namelen > 0;
}

// Advances j over bytes other than `stop`; false at the end of the line.
bool skip_until(const char* buf, int len, int* j, char stop) {
    while (*j < len && buf[*j] != stop) ++*j;
    return *j < len;
}

void skip_run(const char* buf, int len, int* j, char c) {
    while (*j < len && buf[*j] == c) ++*j;
}

// VMS and MultiNet: "NAME.EXT;VERSION  SIZE  DD-MMM-YYYY HH:MM[:SS] ...".
int parse_vms(ftpparse* fp, const char* buf, int len, int semicolon) {
    fp->name = buf;
    fp->namelen = semicolon;
    if (fp->namelen > 4) {
        const char* ext = buf + fp->namelen - 4;
        if (ext[0] == '.' && ext[1] == 'D' && ext[2] == 'I' && ext[3] == 'R') {
            fp->namelen -= 4;
            fp->flagtrycwd = 1;
        }
    }
    if (!fp->flagtrycwd) fp->flagtryretr = 1;
    if (fp->namelen <= 0) return 0;

    int j = semicolon;
    skip_until(buf, len, &j, ' '); // version
    skip_run(buf, len, &j, ' ');
    skip_until(buf, len, &j, ' '); // size
    skip_run(buf, len, &j, ' ');

    int i = j;
    long mday = 0;
    if (!skip_until(buf, len, &j, '-') || !get_date_field(buf + i, j - i, &mday)) return 0;
    skip_run(buf, len, &j, '-');
    i = j;
    if (!skip_until(buf, len, &j, '-')) return 0;
    const int month = getmonth(buf + i, j - i);
    if (month < 0) return 0;
    skip_run(buf, len, &j, '-');
    i = j;
    long year = 0;
    if (!skip_until(buf, len, &j, ' ') || !get_date_field(buf + i, j - i, &year)) return 0;
    skip_run(buf, len, &j, ' ');
    i = j;
    long hour = 0;
    if (!skip_until(buf, len, &j, ':') || !get_date_field(buf + i, j - i, &hour)) return 0;
    skip_run(buf, len, &j, ':');
    i = j;
    while (j < len && buf[j] != ' ' && buf[j] != ':') ++j;
    if (j == len) return 0;
    long minute = 0;
    if (!get_date_field(buf + i, j - i, &minute)) return 0;

    fp->mtimetype = FTPPARSE_MTIME_REMOTEMINUTE;
    set_time(fp, totai(year, month, mday) + hour * 3600LL + minute * 60LL);
    return 1;
}

// MS-DOS and IIS: "MM-DD-YY  HH:MMAM  <DIR>|SIZE  NAME".
int parse_msdos(ftpparse* fp, const char* buf, int len) {
    int i = 0;
    int j = 0;
    long month = 0;
    long mday = 0;
    long year = 0;
    long hour = 0;
    long minute = 0;
    if (!skip_until(buf, len, &j, '-') || !get_date_field(buf + i, j - i, &month)) return 0;
    skip_run(buf, len, &j, '-');
    i = j;
    if (!skip_until(buf, len, &j, '-') || !get_date_field(buf + i, j - i, &mday)) return 0;
    skip_run(buf, len, &j, '-');
    i = j;
    if (!skip_until(buf, len, &j, ' ') || !get_date_field(buf + i, j - i, &year)) return 0;
    if (year < 50) year += 2000;
    if (year < 1000) year += 1900;
    skip_run(buf, len, &j, ' ');
    i = j;
    if (!skip_until(buf, len, &j, ':') || !get_date_field(buf + i, j - i, &hour)) return 0;
    skip_run(buf, len, &j, ':');
    i = j;
    while (j < len && buf[j] != 'A' && buf[j] != 'P') ++j;
    if (j == len || !get_date_field(buf + i, j - i, &minute)) return 0;
    if (hour == 12) hour = 0;
    if (buf[j] == 'P') hour += 12;
    ++j; // the "A" or "P"
    if (j < len && buf[j] == 'M') ++j;
    skip_run(buf, len, &j, ' ');
    if (j == len) return 0;
    if (buf[j] == '<') {
        fp->flagtrycwd = 1;
        if (!skip_until(buf, len, &j, ' ')) return 0;
    } else {
        i = j;
        if (!skip_until(buf, len, &j, ' ')) return 0;
        long size = 0;
        if (!getlong(buf + i, j - i, &size)) return 0;
        fp->sizetype = FTPPARSE_SIZE_BINARY;
        fp->size = size;
        fp->flagtryretr = 1;
    }
    skip_run(buf, len, &j, ' ');
    if (j == len) return 0;
    fp->name = buf + j;
    fp->namelen = len - j;
    fp->mtimetype = FTPPARSE_MTIME_REMOTEMINUTE;
    set_time(fp, totai(year, month - 1, mday) + hour * 3600LL + minute * 60LL);
    return 1;
}

} // namespace

int ftpparse1(ftpparse* fp, const char* buf, int len) {
    *fp = ftpparse{};
    if (buf == nullptr || len < 2) return 0;

    switch (buf[0]) {
    case '+':
        return parse_eplf(fp, buf, len);
    case '-':
    case 'b':
    case 'c':
    case 'd':
    case 'l':
    case 'p':
    case 's':
        return parse_unix(fp, buf, len);
    default:
        break;
    }

    for (int k = 0; k < len; ++k) {
        if (buf[k] == ';') return parse_vms(fp, buf, len, k);
    }
    if (is_digit(buf[0])) return parse_msdos(fp, buf, len);
    return 0;
}

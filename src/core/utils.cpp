// The engine's small shared functions.
#include "core/utils.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/keychain/keychain.h"

namespace {

// One generator for the process, seeded once from /dev/urandom; draws are
// serialised so any thread may ask.
struct SharedRandom {
    // Must be held for every draw from the generator, because a draw changes its state;
    // random_string and random_int both take it first.
    std::mutex mutex;
    std::mt19937 generator;
    SharedRandom() {
        std::random_device device("/dev/urandom");
        generator.seed(device());
    }
};

// The function-local static is built on the first call, and the language makes that safe when
// several threads arrive together, so the seeding happens once.
SharedRandom& shared_random() {
    static SharedRandom instance;
    return instance;
}

// The -1 for a non-digit lets unquote_uri tell a broken escape from a valid digit 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Works in UTC through gmtime_r, which fills the caller's struct instead of a shared one, so
// threads do not disturb each other. A result that does not fit the 64 bytes makes strftime return
// 0 and gives an empty string.
std::string format_utc(long t, const char* format) {
    const time_t tt = static_cast<time_t>(t);
    struct tm parts {};
    gmtime_r(&tt, &parts);
    char buffer[64];
    const size_t n = strftime(buffer, sizeof buffer, format, &parts);
    return std::string(buffer, n);
}

} // namespace

std::string random_string(std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::uniform_int_distribution<int> pick(0, 15);
    SharedRandom& r = shared_random();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::string out(n, '0');
    for (char& c : out) c = digits[pick(r.generator)];
    return out;
}

// Both ends are included, so random_int(3) can give 0, 1, 2 or 3; n must not be negative.
int random_int(int n) {
    std::uniform_int_distribution<int> pick(0, n);
    SharedRandom& r = shared_random();
    std::lock_guard<std::mutex> lock(r.mutex);
    return pick(r.generator);
}

int GetPassword(const std::string& service, const std::string& account, std::string* password) {
    return orbisk::keychain::default_store().find(service, account, password);
}

int UpdatePassword(const std::string& service, const std::string& account, const std::string& password) {
    return orbisk::keychain::default_store().update(service, account, password);
}

std::string ReplaceString(std::string text, const std::string& from, const std::string& to) {
    // An empty pattern matches at every position, so the loop below would never end.
    if (from.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Skips the inserted text, so a replacement that contains the pattern is not replaced
        // again: "a" to "aa" turns "aba" into "aabaa" and stops.
        pos += to.size();
    }
    return text;
}

std::string quote_uri(std::string text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The bytes are read unsigned so that the shift and mask below stay within the 16 digits: 0xE9
    // gives 14 and 9, hence "%E9". A "%" is itself encoded, so quoting "%20" again gives "%2520".
    for (unsigned char c : text) {
        if (is_unreserved(c) || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string unquote_uri(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text. A cut-off or malformed escape such as "%4" or
        // "%zz" is copied as it stands, and "+" is not turned into a space.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool isTempID(std::string id) { return !id.empty() && id.find(kTempIdMarker) != std::string::npos; }

std::string basename_from_path(std::string path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path with no slash comes back whole, not as "."; "/a" gives "/" and "/a/b" gives "/a".
std::string dirname_from_path(std::string path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Expects a leading slash, since the first character is dropped without a look. For "/bucket/a"
// the next slash is at 7, so 6 characters from index 1 give "bucket".
std::string container_from_path(std::string path) {
    if (path.size() <= 1) return "";
    const size_t next = path.find('/', 1);
    return path.substr(1, next == std::string::npos ? std::string::npos : next - 1);
}

void ltrim(std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    text.erase(0, i);
}

void rtrim(std::string& text) {
    size_t n = text.size();
    while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) --n;
    text.erase(n);
}

void trim(std::string& text) {
    rtrim(text);
    ltrim(text);
}

std::string trim_copy(std::string text) {
    trim(text);
    return text;
}

std::string iso8601_time_t(long t) { return format_utc(t, "%Y-%m-%dT%H:%M:%S.00Z"); }

std::string iso8601_time_t_no_milliseconds(long t) { return format_utc(t, "%Y-%m-%dT%H:%M:%SZ"); }

// Returns 0 for null or unparsable text, the same value as the epoch itself. The %n stores where
// the seconds ended and is not counted in sscanf's result, hence the test against 6.
int64_t parseIso8601Time(const char* text) {
    if (text == nullptr) return 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, consumed = 0;
    double seconds = 0;
    if (std::sscanf(text, "%d-%d-%dT%d:%d:%lf%n", &year, &month, &day, &hour, &minute, &seconds, &consumed) < 6) {
        return 0; // not a timestamp of the stores' form
    }
    // The zone: "Z", nothing, or a signed "hh:mm" (or "hhmm") offset east of UTC.
    long offset_seconds = 0;
    const char* zone = text + consumed;
    if (*zone == '+' || *zone == '-') {
        const int sign = *zone == '-' ? -1 : 1;
        int off_hours = 0, off_minutes = 0;
        // For "0530" the first pattern stops at the missing colon with one match, and the second
        // then reads 5 and 30. A bare "05" passes with zero minutes.
        if (std::sscanf(zone + 1, "%2d:%2d", &off_hours, &off_minutes) == 2 ||
            std::sscanf(zone + 1, "%2d%2d", &off_hours, &off_minutes) >= 1) {
            offset_seconds = sign * (off_hours * 3600L + off_minutes * 60L);
        }
    }
    struct tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    // The fraction is cut off, not rounded: 59.9 becomes 59.
    parts.tm_sec = static_cast<int>(seconds);
    parts.tm_isdst = -1;
    // A zone east of UTC is ahead of it, so its offset is subtracted: 02:00 at +02:00 is 00:00
    // UTC.
    return static_cast<int64_t>(timegm(&parts)) - offset_seconds;
}

int time_offset() { return 0; }

void kv_daemon() {
    pid_t pid = fork();
    if (pid < 0) std::exit(1);
    if (pid > 0) std::exit(0);
    if (setsid() < 0) std::exit(1);
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    // The second fork leaves a process that is not a session leader, so opening a terminal cannot
    // make it the controlling one.
    pid = fork();
    if (pid < 0) std::exit(1);
    if (pid > 0) std::exit(0);
    umask(0);
    if (chdir("/") != 0) std::exit(1);
    for (long fd = sysconf(_SC_OPEN_MAX); fd >= 0; --fd) ::close(static_cast<int>(fd));
}

int mkdir(const char* path) { return ::mkdir(path, 0755); }

void mkdir_p(const char* path) {
    if (path == nullptr) return;
    std::string p(path);
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    // Starts at 1 so the root slash is not taken for a folder. "/a/b" makes "/a" here and "/a/b"
    // after the loop; results are ignored, as parents that already exist fail harmlessly.
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] == '/') ::mkdir(p.substr(0, i).c_str(), 0700);
    }
    ::mkdir(p.c_str(), 0700);
}

void log_debug(std::string text) { std::cerr << text; }

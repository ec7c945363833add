// The unified log: message formatting, syslog output and the capture sink.
//
// Locks: sink_mutex guards the installed sink and is held while an entry is
// added, so CaptureSink::mutex_ nests inside it (sink_mutex, then mutex_).
#include "platform/oslog/oslog.h"

#include <sys/stat.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace orbisk::oslog {

namespace {

std::mutex sink_mutex;
// Not owned. The CaptureSink constructor sets it and the destructor clears it; while it is null,
// lines go to syslog.
CaptureSink* sink = nullptr;

// Whether a system log listens at /dev/log. Without one, syslog(3) tries to
// connect on every call; the answer is looked at again every ten seconds, so
// a log daemon started later is found.
bool system_log_present() {
    using namespace std::chrono;
    // Starts at zero so that the first call probes. No lock is taken: threads that find a probe
    // due at the same moment may each call stat.
    static std::atomic<int64_t> next_probe{0};
    static std::atomic<bool> present{false};
    const int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    if (now >= next_probe.load(std::memory_order_relaxed)) {
        struct stat st {};
        present.store(::stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode), std::memory_order_relaxed);
        // A probe at 5,000 ms sets 15,000, so a call at 14,999 still gets the stored answer. The
        // steady clock keeps changes of the wall time out of this.
        next_probe.store(now + 10'000, std::memory_order_relaxed);
    }
    return present.load(std::memory_order_relaxed);
}

int priority(Level level) {
    switch (level) {
    case Level::debug: return LOG_DEBUG;
    case Level::info: return LOG_INFO;
    case Level::default_: return LOG_NOTICE;
    case Level::error: return LOG_ERR;
    case Level::fault: return LOG_CRIT;
    }
    // Reached only by a value outside the enumerators, which is then logged like default_.
    return LOG_NOTICE;
}

// Only the decimal form looks at `negative`; for hex and octal the caller passes the raw 64-bit
// pattern as the magnitude.
std::string integer_text(unsigned long long magnitude, bool negative, char conv) {
    char buf[32];
    switch (conv) {
    case 'x': std::snprintf(buf, sizeof buf, "%llx", magnitude); break;
    case 'X': std::snprintf(buf, sizeof buf, "%llX", magnitude); break;
    case 'o': std::snprintf(buf, sizeof buf, "%llo", magnitude); break;
    default: std::snprintf(buf, sizeof buf, "%s%llu", negative ? "-" : "", magnitude); break;
    }
    return buf;
}

// The type held by `arg` picks the branch, and `conv` only picks the spelling within it. A string
// is therefore returned whole even for "%d".
std::string render(const Arg& arg, char conv) {
    if (const auto* s = std::get_if<std::string>(&arg)) return *s;
    if (const auto* i = std::get_if<long long>(&arg)) {
        if (conv == 'c') return std::string(1, static_cast<char>(*i));
        if (conv == 'f' || conv == 'F' || conv == 'e' || conv == 'g') return std::to_string(*i);
        bool neg = *i < 0 && conv != 'x' && conv != 'X' && conv != 'o';
        // Negating as unsigned keeps the smallest long long defined: its magnitude, 2^63, does not
        // fit the signed type. With "%d", -5 gives 5 and a minus sign; with "%x" it stays unsplit
        // and prints fffffffffffffffb, whatever the width of the caller's integer.
        unsigned long long mag = neg ? 0ull - static_cast<unsigned long long>(*i) : static_cast<unsigned long long>(*i);
        return integer_text(mag, neg, conv);
    }
    if (const auto* u = std::get_if<unsigned long long>(&arg)) {
        if (conv == 'c') return std::string(1, static_cast<char>(*u));
        return integer_text(*u, false, conv);
    }
    if (const auto* d = std::get_if<double>(&arg)) {
        char buf[64];
        const char* f = conv == 'e' ? "%e" : conv == 'g' ? "%g" : "%f";
        std::snprintf(buf, sizeof buf, f, *d);
        return buf;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", std::get<const void*>(arg));
    return buf;
}

} // namespace

std::string format_message(std::string_view format, const std::vector<Arg>& args) {
    std::string out;
    // Moves on only when a conversion takes an argument, so "%%" and unknown letters use none up.
    // Arguments left over at the end are dropped.
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        std::size_t j = i + 1;
        if (j < format.size() && format[j] == '%') {
            out.push_back('%');
            i = j;
            continue;
        }
        // Privacy marker: "%{public}s", "%{private}d", ...: dropped.
        if (j < format.size() && format[j] == '{') {
            // Without a closing brace the end of the marker is unknown, so the rest of the format
            // is copied as written.
            auto close = format.find('}', j);
            if (close == std::string_view::npos) {
                out.append(format.substr(i));
                break;
            }
            j = close + 1;
        }
        // Flags, width, precision and length modifiers are read and ignored.
        while (j < format.size() && std::strchr("-+ #0123456789.*hlqjztL", format[j]) != nullptr) ++j;
        // The format ended inside a conversion, as in "50%": the tail is kept as text.
        if (j >= format.size()) {
            out.append(format.substr(i));
            break;
        }
        char conv = format[j];
        // For "%{public}-8s" j has passed the marker, the minus sign and the 8, and conv is 's'.
        // For "%5k" the three characters are copied unchanged.
        if (std::strchr("diouxXcsSpfFeEgGaA@", conv) == nullptr) {
            out.append(format.substr(i, j - i + 1));  // not a conversion: kept as written
        } else if (next < args.size()) {
            out += render(args[next++], conv);
        } else {
            out += "(null)";
        }
        i = j;
    }
    return out;
}

void Logger::write(Level level, std::string message) const {
    {
        // Held through add(), so the sink cannot finish its destructor while an entry is being
        // added. The block ends before the syslog path, which runs without the lock.
        std::lock_guard<std::mutex> lock(sink_mutex);
        if (sink) {
            // The message is moved away here, so this branch has to return before the code below
            // reads it.
            sink->add({subsystem_, category_, level, std::move(message)});
            return;
        }
    }
    if (!system_log_present()) return;
    std::string line = "[" + subsystem_ + ":" + category_ + "] " + message;
    ::syslog(LOG_USER | priority(level), "%s", line.c_str());
}

// The newest sink takes over from one that is still installed; the earlier one gets no further
// lines, even after the newer is gone.
CaptureSink::CaptureSink() {
    std::lock_guard<std::mutex> lock(sink_mutex);
    sink = this;
}

CaptureSink::~CaptureSink() {
    std::lock_guard<std::mutex> lock(sink_mutex);
    // A sink that was replaced must leave its successor installed. The pointer is cleared before
    // the members are destroyed, so no later write reaches them.
    if (sink == this) sink = nullptr;
}

std::vector<Entry> CaptureSink::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<std::string> CaptureSink::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.message);
    return out;
}

void CaptureSink::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

// Logger::write calls this with sink_mutex held, so logging from in here would lock that mutex a
// second time on the same thread.
void CaptureSink::add(Entry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
}

} // namespace orbisk::oslog

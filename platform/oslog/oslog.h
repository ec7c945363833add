// The unified log: a logger with a subsystem and a category. Lines go to
// syslog(3) as "[subsystem:category] message"; while a CaptureSink exists
// they go to it instead (tests).
//
// Format strings are printf-style and keep their words; privacy markers such
// as "%{public}s" lose their braces ("%s"). Arguments are taken by type, so a
// conversion letter that does not match its argument prints the argument as
// it is rather than reading garbage.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace orbisk::oslog {

enum class Level { debug, info, default_, error, fault };

struct Entry {
    std::string subsystem;
    std::string category;
    Level level = Level::default_;
    std::string message;
};

using Arg = std::variant<long long, unsigned long long, double, std::string, const void*>;

// Fills `format` with `args` (see above). A missing argument prints "(null)".
std::string format_message(std::string_view format, const std::vector<Arg>& args);

namespace detail {
template <typename T>
Arg to_arg(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return static_cast<long long>(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return static_cast<long long>(v);
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<unsigned long long>(v);
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<long long>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<double>(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        if constexpr (std::is_pointer_v<T>) {
            if (v == nullptr) return std::string("(null)");
        }
        return std::string(std::string_view(v));
    } else if constexpr (std::is_pointer_v<T>) {
        return static_cast<const void*>(v);
    } else {
        static_assert(std::is_pointer_v<T>, "unsupported log argument type");
        return 0LL;
    }
}
} // namespace detail

class Logger {
public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    template <typename... Args>
    void log(Level level, std::string_view format, const Args&... args) const {
        write(level, format_message(format, std::vector<Arg>{detail::to_arg(args)...}));
    }
    // The default level, as a plain log call has.
    template <typename... Args>
    void operator()(std::string_view format, const Args&... args) const {
        log(Level::default_, format, args...);
    }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    void write(Level level, std::string message) const;
    std::string subsystem_;
    std::string category_;
};

// Collects every line logged while it exists (one at a time per process).
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Entry> entries() const;
    // The messages alone, in order.
    std::vector<std::string> messages() const;
    void clear();
    void add(Entry entry);

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

} // namespace orbisk::oslog

// The defaults file: reading, and the locked read-modify-write with an atomic
// replace (see defaults.h for the contract).
#include "platform/defaults/defaults.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/oslog/oslog.h"

namespace orbisk::defaults {

namespace {

using nlohmann::json;

const oslog::Logger& logger() {
    static const oslog::Logger log("orbisk", "defaults");
    return log;
}

void set_error(std::string* error, const std::string& message) {
    if (error) *error = message;
}

// Reads errno, so it has to run before another call can change it.
std::string errno_text(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// Only modify tells the four apart. For lookup, everything but parsed means there is no value.
enum class FileState { missing, parsed, damaged, unreadable };

// Reads the file into *out (an object); says how that went.
FileState load(const std::filesystem::path& file, json* out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *out = json::object();
        // Any other open error means a file may well exist, and modify must then refuse to write
        // rather than replace it with an almost empty one.
        return errno == ENOENT ? FileState::missing : FileState::unreadable;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    // With exceptions off, a syntax error yields a discarded value. Valid JSON that is not an
    // object, such as [1, 2], counts as damaged too, and so does an empty file.
    json parsed = json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        *out = json::object();
        return FileState::damaged;
    }
    *out = std::move(parsed);
    return FileState::parsed;
}

// The JSON type follows the alternative held, so a double 2.0 is written as 2.0 and does not come
// back as an integer.
json to_json(const Value& value) {
    return std::visit([](const auto& v) { return json(v); }, value);
}

// Takes no lock: modify replaces the file by rename, so a reader opens either the old or the new
// content. The file is read and parsed anew for each call.
std::optional<json> lookup(const std::filesystem::path& file, const std::string& key) {
    json all;
    if (load(file, &all) != FileState::parsed) return std::nullopt;
    auto it = all.find(key);
    if (it == all.end()) return std::nullopt;
    return *it;
}

// The parser stores non-negative integers as unsigned. Without the range check
// 9223372036854775808, one above INT64_MAX, would come out negative; it gives none instead.
std::optional<std::int64_t> as_integer(const json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
}

// One item that is not a string rejects the whole array. An empty array is a valid, empty list.
std::optional<std::vector<std::string>> as_strings(const json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : v) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

// write may take only part of the bytes: if 4096 of 10000 are accepted, the next round starts at
// offset 4096. A signal that interrupts the call only repeats it.
bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Holds the exclusive lock of the defaults file for one read-modify-write.
class FileLock {
public:
    // Locks a file of its own because the defaults file is replaced by rename: a lock on the old
    // file would not keep out a process that opens the new one. Blocks until the lock is free;
    // callers must check held() afterwards.
    explicit FileLock(const std::filesystem::path& lock_path) {
        fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing drops the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Runs change on the current content and replaces the file. The lock is taken before load and kept
// until return, so no other writer can slip in between the read and the rename.
bool modify(const std::filesystem::path& file, const std::function<void(json&)>& change, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
        set_error(error, "cannot create " + file.parent_path().string() + ": " + ec.message());
        return false;
    }
    std::filesystem::path lock_path = file;
    lock_path += ".lock";
    FileLock lock(lock_path);
    if (!lock.held()) {
        set_error(error, errno_text("cannot lock", lock_path));
        return false;
    }

    json all;
    const FileState state = load(file, &all);
    switch (state) {
    case FileState::unreadable:
        set_error(error, errno_text("cannot read", file));
        return false;
    // Once the damaged file is renamed, the write goes on from the empty object load left in all.
    // If the rename fails nothing is written, which keeps the only copy.
    case FileState::damaged: {
        std::filesystem::path aside = file;
        aside += ".damaged";
        if (::rename(file.c_str(), aside.c_str()) != 0) {
            set_error(error, errno_text("cannot move aside", file));
            return false;
        }
        logger().log(oslog::Level::error, "defaults file did not parse; kept as %s", aside.string());
        break;
    }
    case FileState::missing:
    case FileState::parsed:
        break;
    }
    // A change that leaves the values as they are writes nothing: each write
    // syncs the file and its folder, which start-up would otherwise pay for
    // every value it sets to what it already was.
    const json before = state == FileState::parsed ? all : json();
    change(all);
    // Holds only for a file that parsed. Removing a key from a missing file therefore still
    // creates one, containing {}.
    if (state == FileState::parsed && all == before) return true;

    // A fixed temporary name is safe under the lock; one left by a writer
    // that was killed is simply truncated.
    std::filesystem::path temp = file;
    temp += ".tmp";
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so the write cannot
    // land in the link's target.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        set_error(error, errno_text("cannot create", temp));
        return false;
    }
    ::fchmod(fd, 0600);  // a left-over temporary file may carry another mode
    std::string bytes = all.dump(2) + "\n";
    // The data must reach the disk before the rename. Otherwise a crash could leave the new name
    // pointing at incomplete content.
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    // close may change errno, which the message below still needs.
    int saved = errno;
    ::close(fd);
    if (!ok) {
        errno = saved;
        set_error(error, errno_text("cannot write", temp));
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        set_error(error, errno_text("cannot replace", file));
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace

// A relative XDG_CONFIG_HOME is ignored. With HOME unset or empty as well, the result is /.config.
std::filesystem::path Defaults::config_home() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return config;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / ".config";
}

std::filesystem::path Defaults::standard_path() { return config_home() / "Orbisk" / "defaults.json"; }

Defaults Defaults::standard() { return Defaults(standard_path()); }

std::optional<std::string> Defaults::string(const std::string& key) const {
    auto v = lookup(file_, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> Defaults::boolean(const std::string& key) const {
    auto v = lookup(file_, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::int64_t> Defaults::integer(const std::string& key) const {
    auto v = lookup(file_, key);
    return v ? as_integer(*v) : std::nullopt;
}

// Accepts integers too: a stored 3 reads as 3.0, whereas integer() gives none for a stored 3.0.
std::optional<double> Defaults::real(const std::string& key) const {
    auto v = lookup(file_, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<std::vector<std::string>> Defaults::strings(const std::string& key) const {
    auto v = lookup(file_, key);
    return v ? as_strings(*v) : std::nullopt;
}

// Integers are tested before numbers in general, since is_number() holds for both and would turn 3
// into 3.0. Null, objects and mixed arrays give none.
std::optional<Value> Defaults::value(const std::string& key) const {
    auto v = lookup(file_, key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return Value(v->get<bool>());
    if (v->is_number_integer()) {
        if (auto i = as_integer(*v)) return Value(*i);
        return std::nullopt;
    }
    if (v->is_number()) return Value(v->get<double>());
    if (v->is_string()) return Value(v->get<std::string>());
    if (auto list = as_strings(*v)) return Value(*list);
    return std::nullopt;
}

// Adds the key or replaces its value, whatever type it had before.
bool Defaults::set(const std::string& key, const Value& value, std::string* error) {
    json encoded = to_json(value);
    return modify(file_, [&](json& all) { all[key] = encoded; }, error);
}

// An absent key is no error: a file that parsed then stays untouched and the result is true.
bool Defaults::remove(const std::string& key, std::string* error) {
    return modify(file_, [&](json& all) { all.erase(key); }, error);
}

} // namespace orbisk::defaults

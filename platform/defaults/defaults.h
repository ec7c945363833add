// User defaults: typed values under string keys, kept in one JSON object in
// $XDG_CONFIG_HOME/Orbisk/defaults.json (default ~/.config/Orbisk).
//
// - A get reads the file as it stands; a missing key, a value of another type
//   or an unreadable file all give none.
// - set and remove are a read-modify-write under an exclusive flock on
//   "<file>.lock", shared by every process of the user (the application and
//   the UI extension), so two writers never lose each other's keys.
// - The new content goes to "<file>.tmp" (mode 0600), is fsynced and renamed
//   over the file, so a writer killed at any moment leaves the old or the new
//   file, never a mix.
// - A file that exists but does not parse as a JSON object is moved to
//   "<file>.damaged" on the next write (replacing an earlier damaged copy)
//   instead of being overwritten, and the write starts from an empty object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orbisk::defaults {

using Value = std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>>;

class Defaults {
public:
    // The user's defaults file (see above); the path is computed on each call
    // so a test that moves XDG_CONFIG_HOME gets a fresh file.
    static Defaults standard();
    static std::filesystem::path standard_path();
    // The user's configuration folder: $XDG_CONFIG_HOME when it is an
    // absolute path, else $HOME/.config.
    static std::filesystem::path config_home();

    explicit Defaults(std::filesystem::path file) : file_(std::move(file)) {}

    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<std::int64_t> integer(const std::string& key) const;
    // A number of either kind.
    std::optional<double> real(const std::string& key) const;
    std::optional<std::vector<std::string>> strings(const std::string& key) const;
    std::optional<Value> value(const std::string& key) const;

    // False with *error set when the file could not be written; the old file
    // stays as it was then.
    bool set(const std::string& key, const Value& value, std::string* error = nullptr);
    bool remove(const std::string& key, std::string* error = nullptr);

    const std::filesystem::path& path() const { return file_; }

private:
    std::filesystem::path file_;
};

} // namespace orbisk::defaults

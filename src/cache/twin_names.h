// Twin names: an object store can hold an object "dup" beside objects under
// "dup/", so one listing names a file and a folder alike, while a drive's
// folder holds one item per name. The rule, for both mounts: the folder keeps
// the name; the file shows under its marked name, "dup (file)", and its row
// carries kTwinMark, by which every request for it goes to the store's key
// "dup" again (store_path). A marked name longer than a name may be, or one
// that a listed item holds already, leaves the file out of the folder with a
// log line; the object stays on the store untouched.
//
// The mark lives in the row (a permission bit above the mode bits), not in
// the name alone: a file a user names "x (file)" is an object "x (file)".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "connections/repo_object.h"

namespace twin_names {

// What a file's name gets when a folder holds its name.
inline constexpr std::string_view kSuffix = " (file)";
// In a row's permissions: the row's name is the marked name of its store
// key's name. Above the mode bits and the marks of FilesDB and WorkingCopy.
inline constexpr int64_t kTwinMark = 0400000;
// The longest name a mounted folder shows.
inline constexpr size_t kMaxName = 255;

// The marked name of a file named name; none when it would be too long.
std::optional<std::string> marked_name(std::string_view name);

inline bool is_twin(int64_t permissions) { return (permissions & kTwinMark) != 0; }

// The store's path of the item at path whose row has these permissions:
// a twin's path without its mark, any other path as it stands.
std::string store_path(const std::string& path, int64_t permissions);

// The names of one folder listing that decide twins: the folders' names and
// the listed names that look marked. Fed every page before any is resolved
// where the listing is held whole; page by page otherwise (a folder on a
// later page than its file is then found by the caller).
class Listing {
public:
    void note(const std::vector<RepoObject>& page);
    bool has_folder(const std::string& name) const { return folders_.count(name) != 0; }
    // A file whose name a listed folder holds gets its marked name and the
    // mark; false when the file cannot be shown (logged with where, the
    // folder's path). Anything else is left as it is (true).
    bool resolve(RepoObject& item, const std::string& where) const;
    // Gives a file record found to be a twin after it was stored its marked
    // name and the mark; false (logged) when it cannot be shown.
    bool mark(RepoObject& item, const std::string& where) const;

private:
    std::unordered_set<std::string> folders_;
    std::unordered_set<std::string> marked_; // listed names ending in kSuffix
};

} // namespace twin_names

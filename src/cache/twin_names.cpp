// Twin names: the marked name of a file that a folder's name hides, and the
// way back from it to the store's key.
#include "cache/twin_names.h"

#include "core/logging.h"

namespace twin_names {

namespace {

bool ends_marked(std::string_view name) {
    return name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

} // namespace

std::optional<std::string> marked_name(std::string_view name) {
    if (name.empty() || name.size() + kSuffix.size() > kMaxName) return std::nullopt;
    std::string marked(name);
    marked += kSuffix;
    return marked;
}

std::string store_path(const std::string& path, int64_t permissions) {
    if (!is_twin(permissions) || !ends_marked(path)) return path;
    const std::string bare = path.substr(0, path.size() - kSuffix.size());
    // The mark names a file inside a folder, never a folder's end.
    if (bare.empty() || bare.back() == '/') return path;
    return bare;
}

void Listing::note(const std::vector<RepoObject>& page) {
    for (const RepoObject& item : page) {
        if (item.isdir != 0) folders_.insert(item.name);
        if (ends_marked(item.name)) marked_.insert(item.name);
    }
}

bool Listing::resolve(RepoObject& item, const std::string& where) const {
    if (item.isdir != 0 || is_twin(item.permissions) || !has_folder(item.name)) return true;
    return mark(item, where);
}

bool Listing::mark(RepoObject& item, const std::string& where) const {
    const std::optional<std::string> marked = marked_name(item.name);
    if (!marked) {
        KVLOG("http") << "Not shown: the object " << where << "/" << item.name
                      << " beside a folder of its name, whose marked name would pass " << kMaxName << " bytes";
        return false;
    }
    if (marked_.count(*marked) != 0) {
        KVLOG("http") << "Not shown: the object " << where << "/" << item.name
                      << " beside a folder of its name, as another object is named " << *marked;
        return false;
    }
    item.name = *marked;
    if (!item.path.empty()) item.path += kSuffix;
    item.permissions |= kTwinMark;
    return true;
}

} // namespace twin_names

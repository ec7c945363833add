// RowKey: splitting a path into its interned folder part and its name, and
// comparing keys by their paths' bytes without joining the parts.
#include "cache/row_key.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "cache/stored_row.h"

namespace {

// A path as up to three pieces whose bytes, one after another, are the path.
struct Pieces {
    // Three pieces are enough for a key: the folder part, the "/" and the name. A path without a
    // "/" takes one.
    std::string_view part[3];
    int count = 0;
};

// Compares the bytes of two sequences of pieces.
int compare_pieces(const Pieces& a, const Pieces& b) {
    // Walks both sequences at once, so the two need not be split at the same places: "a/b" "/" "c"
    // against "a" "/" "x" compares "a" with "a", then "/" with "/", then "b" with "x".
    int i = 0, j = 0;
    size_t at = 0, bt = 0; // offsets inside a.part[i] and b.part[j]
    for (;;) {
        while (i < a.count && at == a.part[i].size()) ++i, at = 0;
        while (j < b.count && bt == b.part[j].size()) ++j, bt = 0;
        // Used-up and empty pieces were skipped just above, so an index at its count means that
        // side has no bytes left. Both ended gives 0; only a ended gives 0 - 1 = -1, as a
        // beginning sorts before the longer path.
        if (i == a.count || j == b.count) return (i == a.count ? 0 : 1) - (j == b.count ? 0 : 1);
        // At least 1, since both current pieces have bytes left, so each round gets further.
        const size_t n = std::min(a.part[i].size() - at, b.part[j].size() - bt);
        if (const int c = std::memcmp(a.part[i].data() + at, b.part[j].data() + bt, n); c != 0) return c;
        at += n;
        bt += n;
    }
}

} // namespace

// For "a/b/c.txt" the folder part is "a/b", the name "c.txt" and the last byte 0x20 | 5 = 0x25.
RowKey::RowKey(std::string_view path) {
    const size_t slash = path.rfind('/');
    std::string_view name = path;
    unsigned char flags = 0;
    if (slash != std::string_view::npos) {
        // For "/x" the folder part is empty and its handle 0, just as for "x"; kSlash alone tells
        // the two apart.
        folder_ = SharedTexts::acquire(path.substr(0, slash));
        name = path.substr(slash + 1);
        flags = kSlash;
    }
    // A name of 15 bytes fills name_[0] to name_[14] and leaves name_[15] for the tag.
    if (name.size() <= kInline) {
        std::memcpy(name_, name.data(), name.size());
        name_[kInline] = static_cast<char>(flags | static_cast<unsigned char>(name.size()));
        return;
    }
    char* bytes = new char[name.size()];
    std::memcpy(bytes, name.data(), name.size());
    const auto size = static_cast<uint32_t>(name.size());
    // Copied bytewise, as name_ is not aligned for a pointer. With 8-byte pointers the pointer
    // takes bytes 0 to 7 and the size bytes 8 to 11, clear of the tag.
    std::memcpy(name_, &bytes, sizeof bytes);
    std::memcpy(name_ + sizeof bytes, &size, sizeof size);
    name_[kInline] = static_cast<char>(flags | kOnHeap);
}

RowKey::RowKey(const RowKey& other) : folder_(other.folder_) {
    SharedTexts::retain(folder_);
    if ((other.tag() & kOnHeap) == 0) {
        std::memcpy(name_, other.name_, sizeof name_);
        return;
    }
    const size_t size = other.name_size();
    char* bytes = new char[size];
    std::memcpy(bytes, other.heap_name(), size);
    // Brings over the size and the tag, and for a moment other's pointer; the next line puts this
    // key's own copy in its place, or both keys would delete the same bytes.
    std::memcpy(name_, other.name_, sizeof name_);
    std::memcpy(name_, &bytes, sizeof bytes);
}

RowKey::RowKey(RowKey&& other) noexcept : folder_(std::exchange(other.folder_, 0)) {
    std::memcpy(name_, other.name_, sizeof name_);
    // A zero tag means an empty inline name and no "/", so other becomes the empty path and its
    // destructor has nothing to give back.
    std::memset(other.name_, 0, sizeof other.name_);
}

// other is already a copy or a moved key; after the swap it carries the old folder hold and heap
// name away in its destructor.
RowKey& RowKey::operator=(RowKey other) noexcept {
    std::swap(folder_, other.folder_);
    std::swap(name_, other.name_);
    return *this;
}

RowKey::~RowKey() { release(); }

void RowKey::release() {
    SharedTexts::release(folder_);
    if ((tag() & kOnHeap) != 0) delete[] heap_name();
}

size_t RowKey::name_size() const {
    if ((tag() & kOnHeap) == 0) return tag() & kSizeBits;
    uint32_t size = 0;
    std::memcpy(&size, name_ + sizeof(char*), sizeof size);
    return size;
}

const char* RowKey::heap_name() const {
    const char* bytes = nullptr;
    std::memcpy(&bytes, name_, sizeof bytes);
    return bytes;
}

std::string_view RowKey::heap_view() const { return {heap_name(), name_size()}; }

size_t RowKey::size() const {
    return has_slash() ? SharedTexts::view(folder_).size() + 1 + name_size() : name_size();
}

std::string RowKey::str() const {
    std::string path;
    if (has_slash()) {
        const std::string_view folder = SharedTexts::view(folder_);
        path.reserve(folder.size() + 1 + name_size());
        path.append(folder);
        path.push_back('/');
    }
    path.append(name());
    return path;
}

bool RowKey::starts_with(std::string_view prefix) const {
    if (!has_slash()) return name().starts_with(prefix);
    const std::string_view folder = SharedTexts::view(folder_);
    if (prefix.size() <= folder.size()) return folder.starts_with(prefix);
    // The prefix reaches past the folder part, so it must hold all of it and then a "/". For
    // "a/b/c.txt" and "a/b/c", prefix[3] is the "/" and "c" is left for the name.
    if (!prefix.starts_with(folder) || prefix[folder.size()] != '/') return false;
    return name().starts_with(prefix.substr(folder.size() + 1));
}

int RowKey::compare(std::string_view other) const {
    if (!has_slash()) return name().compare(other);
    // The folder part, then the "/", then the name against the rest.
    const std::string_view folder = SharedTexts::view(folder_);
    const size_t common = std::min(folder.size(), other.size());
    if (const int c = common == 0 ? 0 : std::memcmp(folder.data(), other.data(), common); c != 0) return c;
    if (other.size() <= folder.size()) return 1; // other is the folder part or a beginning of it
    // Unsigned, as memcmp compares: a byte of 0x80 or more must sort after "/", not before it.
    const auto next = static_cast<unsigned char>(other[folder.size()]);
    if (next != '/') return '/' < next ? -1 : 1;
    return name().compare(other.substr(folder.size() + 1));
}

// Comparing the folder parts first would give the wrong order: "a" is before "a-b", yet "a-b/x" is
// before "a/x", because "-" sorts before "/". So the "/" takes part as a piece of its own.
int RowKey::compare_apart(const RowKey& other) const {
    Pieces mine, theirs;
    for (auto [key, pieces] : {std::pair{this, &mine}, std::pair{&other, &theirs}}) {
        if (key->has_slash()) {
            pieces->part[pieces->count++] = SharedTexts::view(key->folder_);
            pieces->part[pieces->count++] = "/";
        }
        pieces->part[pieces->count++] = key->name();
    }
    return compare_pieces(mine, theirs);
}

RowKey::Folder::Folder(std::string_view path) : handle_(SharedTexts::acquire(path)) {}

RowKey::Folder::~Folder() { SharedTexts::release(handle_); }

int RowKey::compare_apart(const Child& child) const {
    Pieces mine, theirs;
    if (has_slash()) {
        mine.part[mine.count++] = SharedTexts::view(folder_);
        mine.part[mine.count++] = "/";
    }
    mine.part[mine.count++] = name();
    // A child has its "/" even when the folder part is empty: handle 0 and "x" stand for "/x".
    theirs.part[0] = SharedTexts::view(child.folder);
    theirs.part[1] = "/";
    theirs.part[2] = child.name;
    theirs.count = 3;
    return compare_pieces(mine, theirs);
}

// Holds views into the caller's text and takes no hold in SharedTexts, so that text must outlive
// the Path.
RowKey::Path::Path(std::string_view path) : path_(path), name_(path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return;
    has_slash_ = true;
    folder_ = path.substr(0, slash);
    name_ = path.substr(slash + 1);
}

int RowKey::compare(const Path& path) const {
    if (!has_slash() || !path.has_slash_) return compare(path.path_);
    if (!path.known_ || folder_ != path.same_folder_) {
        // An unfamiliar handle is settled by its text. A match is remembered, which changes the
        // mutable members of a const Path, so one Path should not serve two threads at once.
        if (SharedTexts::view(folder_) != path.folder_) return compare(path.path_);
        path.known_ = true;
        path.same_folder_ = folder_;
    }
    // The same folder part: the names decide.
    return name().compare(path.name_);
}

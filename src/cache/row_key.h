// RowKey: a path as the row maps of FilesDB keep it, in 20 bytes: the folder
// part (everything before the last "/") held once for all the children of a
// folder in SharedTexts, and the last part inside the key when it is at most
// 15 bytes long (on the heap otherwise). Keys order as their paths' bytes do,
// so that a folder's rows and everything below it stay one range of the map;
// lookups by std::string or std::string_view take no copy of the path.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

class RowKey {
public:
    RowKey() = default;
    // Implicit: a map indexed by path (map[path]) makes its key from the path.
    RowKey(std::string_view path);
    RowKey(const std::string& path) : RowKey(std::string_view(path)) {}
    RowKey(const char* path) : RowKey(std::string_view(path)) {}
    RowKey(const RowKey& other);
    RowKey(RowKey&& other) noexcept;
    RowKey& operator=(RowKey other) noexcept;
    ~RowKey();

    // The path, as a new string (implicit: callers that take a path get one).
    std::string str() const;
    operator std::string() const { return str(); }
    bool empty() const { return !has_slash() && name_size() == 0; }
    size_t size() const;
    // The last part of the path (all of it when there is no "/").
    std::string_view name() const {
        return (tag() & kOnHeap) == 0 ? std::string_view(name_, tag() & kSizeBits) : heap_view();
    }
    bool starts_with(std::string_view prefix) const;
    // <0, 0 or >0 as the path's bytes compare with other's.
    int compare(std::string_view other) const;
    int compare(const RowKey& other) const {
        // Children of one folder: their names decide.
        if (has_slash() && other.has_slash() && folder_ == other.folder_) return name().compare(other.name());
        return compare_apart(other);
    }

    template <typename Text>
        requires std::convertible_to<const Text&, std::string_view>
    friend bool operator==(const RowKey& key, const Text& text) {
        return key.compare(std::string_view(text)) == 0;
    }
    friend bool operator==(const RowKey& a, const RowKey& b) { return a.compare(b) == 0; }

    // The path of a child of one folder, to find among keys: keys of that
    // folder compare by their names alone. Valid while its Folder lives.
    struct Child {
        uint32_t folder;
        std::string_view name;
    };
    // A folder whose children are looked up one after another (a listing).
    class Folder {
    public:
        explicit Folder(std::string_view path);
        Folder(const Folder&) = delete;
        Folder& operator=(const Folder&) = delete;
        ~Folder();
        Child child(std::string_view name) const { return {handle_, name}; }

    private:
        uint32_t handle_;
    };
    int compare(const Child& child) const {
        if (has_slash() && folder_ == child.folder) return name().compare(child.name);
        return compare_apart(child);
    }

    // A path looked up among a map's keys, split once into its folder part
    // and name. Most keys a lookup meets are of the path's own folder: once
    // one key's folder part is found to be the path's, later keys holding
    // the same handle compare by their names alone. Lives for one lookup
    // (the handle is valid while the map's keys, which hold it, stay).
    class Path {
    public:
        explicit Path(std::string_view path);

    private:
        friend class RowKey;
        std::string_view path_;
        std::string_view folder_; // before the last "/", when there is one
        std::string_view name_;
        bool has_slash_ = false;
        mutable bool known_ = false;      // whether same_folder_ was found
        mutable uint32_t same_folder_ = 0; // a handle whose text is folder_
    };
    int compare(const Path& path) const;

    // The order of a map keyed by RowKey; finds by any text without making a key.
    struct Less {
        using is_transparent = void;
        bool operator()(const RowKey& a, const RowKey& b) const { return a.compare(b) < 0; }
        bool operator()(const RowKey& a, const Child& b) const { return a.compare(b) < 0; }
        bool operator()(const Child& a, const RowKey& b) const { return b.compare(a) > 0; }
        bool operator()(const RowKey& a, const Path& b) const { return a.compare(b) < 0; }
        bool operator()(const Path& a, const RowKey& b) const { return b.compare(a) > 0; }
        template <typename Text>
            requires std::convertible_to<const Text&, std::string_view>
        bool operator()(const RowKey& a, const Text& b) const {
            return a.compare(std::string_view(b)) < 0;
        }
        template <typename Text>
            requires std::convertible_to<const Text&, std::string_view>
        bool operator()(const Text& a, const RowKey& b) const {
            return b.compare(std::string_view(a)) > 0;
        }
    };

private:
    static constexpr unsigned kInline = 15;       // the longest name held inside
    static constexpr unsigned char kSizeBits = 0x0f;
    static constexpr unsigned char kOnHeap = 0x10; // name_ holds a pointer and a 32-bit size
    static constexpr unsigned char kSlash = 0x20;  // the path has a "/" (after folder_)

    bool has_slash() const { return (tag() & kSlash) != 0; }
    unsigned char tag() const { return static_cast<unsigned char>(name_[kInline]); }
    size_t name_size() const;
    const char* heap_name() const;
    std::string_view heap_view() const;
    // compare for keys of different folders.
    int compare_apart(const RowKey& other) const;
    int compare_apart(const Child& child) const;
    void release();

    uint32_t folder_ = 0; // a SharedTexts handle; 0: the empty folder part
    char name_[16] = {};  // the name and, in its last byte, the size and flags
};

// StoredRow: the compact form in which FilesDB keeps one row of an item table
// in memory, in 48 bytes. The numbers most rows hold and the flags are plain
// members named as in RepoObject (the flags and small codes in a byte each);
// the texts and the numbers that are 0 in most rows share one allocation
// behind one pointer, each as a length and its bytes, trailing empty texts
// left out. The pending operation comes first, as the
// write-back queue reads it for every row. The path is not kept: it is the
// key under which the row is stored. The parent id, the same for every child
// of a folder, is held once for all rows (SharedTexts) and the row keeps a
// handle to it.
// Lock order: SharedTexts' mutex is taken last, with nothing else taken
// while it is held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "connections/repo_object.h"

// Bytes owned through one pointer (the size is kept in front of them), so
// that a row without texts costs 8 bytes for them and one with texts no more
// than their allocation.
class PackedBytes {
public:
    PackedBytes() = default;
    PackedBytes(const PackedBytes& other) { assign(other.view()); }
    PackedBytes(PackedBytes&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    PackedBytes& operator=(const PackedBytes& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    PackedBytes& operator=(PackedBytes&& other) noexcept {
        std::swap(data_, other.data_);
        return *this;
    }
    ~PackedBytes() { delete[] data_; }

    std::string_view view() const;
    void assign(std::string_view bytes);
    // Replaces the bytes with size new ones, to be written at the pointer
    // returned (null for size 0).
    char* reset(size_t size);

private:
    char* data_ = nullptr; // the size in 7-bit groups, then the bytes; null when empty
};

// Texts that many rows hold alike, each held once for the whole process
// with a count of its holders, behind a 32-bit handle (0: the empty text).
// Thread-safe; a view takes no lock. A view stays good while the caller
// holds the handle.
class SharedTexts {
public:
    // A new hold on text (0 for an empty text).
    static uint32_t acquire(std::string_view text);
    // One more hold on a handle already held.
    static void retain(uint32_t handle);
    // Gives a hold back; the text goes once no one holds it.
    static void release(uint32_t handle);
    static std::string_view view(uint32_t handle);
    // Distinct texts held; lets tests see texts go.
    static size_t held();
};

// One hold on a text of SharedTexts, given back when the holder goes.
class SharedTextHold {
public:
    SharedTextHold() = default;
    explicit SharedTextHold(std::string_view text) : handle_(SharedTexts::acquire(text)) {}
    SharedTextHold(const SharedTextHold& other) : handle_(other.handle_) { SharedTexts::retain(handle_); }
    SharedTextHold(SharedTextHold&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }
    SharedTextHold& operator=(SharedTextHold other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~SharedTextHold() { SharedTexts::release(handle_); }
    std::string_view view() const { return SharedTexts::view(handle_); }

private:
    uint32_t handle_ = 0;
};

class StoredRow {
public:
    StoredRow() = default;
    // The row of a record (implicit: rows are stored from records); its path
    // is left out.
    StoredRow(const RepoObject& record) : StoredRow(record, nullptr) {}
    // Takes the record's values; the listing mark stays.
    StoredRow& operator=(const RepoObject& record) {
        assign(record, nullptr);
        return *this;
    }
    // The same for a row kept under a path whose last part is keyName: a
    // name equal to it is not held twice (kNameFromKey).
    void assign(const RepoObject& record, std::string_view keyName) { assign(record, &keyName); }
    // Whether assign(record, keyName) would leave the row as it is: a
    // listing that finds a row unchanged keeps it without packing it anew
    // (nor taking a new hold on its parent id).
    bool holds(const RepoObject& record, std::string_view keyName) const;

    // The record of the row, its path set to path.
    RepoObject record(const std::string& path) const;
    // The record as the write-back queue hands rows out: named as the row
    // at path is, its path left empty.
    RepoObject unplaced(std::string_view path) const;

    std::string_view operation() const { return text(kOperation); }
    // The row's name; keyName: the last part of the path it is kept under.
    std::string_view name(std::string_view keyName) const {
        return (form_ & kNameFromKey) != 0 ? keyName : text(kName);
    }
    // A new string: an id of 32 hex digits is held as its 16 bytes (kIdDigest).
    std::string id() const;
    // Whether the row's id is id, without making a string.
    bool id_is(std::string_view id) const;
    std::string_view parent_id() const { return parent_.view(); }
    // A new string: a digest tag is held as its 16 bytes (see kTagDigest).
    std::string etag() const;
    // Whether the row's entity tag is tag, without making a string.
    bool etag_is(std::string_view tag) const;
    std::string_view cache_file() const { return text(kCacheFile); }
    std::string_view download_url() const { return text(kDownloadUrl); }
    std::string_view src_path() const { return text(kSrcPath); }
    std::string_view src_parent_id() const { return text(kSrcParentId); }
    void set_id(std::string_view value);
    void set_parent_id(std::string_view value) { parent_ = SharedTextHold(value); }
    void set_operation(std::string_view value) { set_text(kOperation, value); }
    // Numbers that are 0 in most rows, packed with the texts.
    int64_t permissions() const { return number(kPermissions); }
    int64_t cached_size() const { return number(kCachedSize); }
    int64_t last_poll() const { return number(kLastPoll); }
    int64_t atime() const { return number(kAtime); }
    void set_permissions(int64_t value) { set_number(kPermissions, value); }
    void set_cached_size(int64_t value) { set_number(kCachedSize, value); }
    void set_last_poll(int64_t value) { set_number(kLastPoll, value); }

    int64_t size = 0;
    int64_t dirty = 0;
    int64_t mtime = 0;

private:
    PackedBytes texts_;
    SharedTextHold parent_; // the parent id, held in SharedTexts

public:
    // The latest folder listing that saw the row (FilesDB::ListingMerge); 0: none.
    uint32_t listing = 0;
    // Flags and small codes, each in a byte (the values records carry all fit).
    int8_t isdir = 0;
    int8_t symlink = 0;
    int8_t deleted = 0;
    int8_t sync_state = 0;
    int8_t offline_state = 0;
    int8_t in_store = 0;

private:
    // How the entity tag is held: as its text, or, when it is the hex text
    // of a 16-byte digest (an S3 object's MD5, quoted or not, its letters
    // in one case), as the 16 bytes, which a listing of a bucket gives for
    // nearly every object.
    static constexpr uint8_t kTagDigest = 1;
    static constexpr uint8_t kTagQuoted = 2;
    static constexpr uint8_t kTagUpper = 8;
    // The same for an id of 32 hex digits (as ids drawn at random for new
    // items are).
    static constexpr uint8_t kIdDigest = 16;
    static constexpr uint8_t kIdUpper = 32;
    // The name is the last part of the path the row is kept under, and not
    // held in the row.
    static constexpr uint8_t kNameFromKey = 4;
    uint8_t form_ = 0;

    // keyName: null, or the last part of the row's path.
    StoredRow(const RepoObject& record, const std::string_view* keyName);
    void assign(const RepoObject& record, const std::string_view* keyName) {
        const uint32_t mark = listing;
        *this = StoredRow(record, keyName);
        listing = mark;
    }

    // The numbers' slots hold their value as a variable-length number
    // (zigzag coded), empty for 0. Each empty slot before the last text
    // costs a byte, so the slots that most listed rows fill come first.
    enum Field {
        kOperation,
        kPermissions,
        kCachedSize,
        kEtag,
        kId,
        kName,
        kLastPoll,
        kAtime,
        kCacheFile,
        kDownloadUrl,
        kSrcPath,
        kSrcParentId,
        kFields
    };
    std::string_view text(Field field) const;
    // All the texts in one pass (the left-out trailing ones empty).
    void unpack(std::string_view (&fields)[kFields]) const;
    void set_text(Field field, std::string_view value);
    int64_t number(Field field) const;
    void set_number(Field field, int64_t value);
    void pack(const std::string_view (&fields)[kFields]);
};

// StoredRow: packing a record's texts into one buffer and unpacking them.
#include "cache/stored_row.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cache/varint.h"

std::string_view PackedBytes::view() const {
    if (data_ == nullptr) return {};
    // The size is at most 5 bytes long, and the bytes follow it.
    const std::string_view head(data_, 5);
    size_t at = 0;
    const auto size = static_cast<size_t>(varint::take(head, at));
    return {data_ + at, size};
}

// bytes must not point into this object's own buffer, which reset deletes before the copy is made.
void PackedBytes::assign(std::string_view bytes) {
    char* out = reset(bytes.size());
    if (out != nullptr) std::memcpy(out, bytes.data(), bytes.size());
}

char* PackedBytes::reset(size_t size) {
    delete[] data_;
    // Cleared before the new allocation: should that throw, the destructor must not delete the old
    // buffer again.
    data_ = nullptr;
    if (size == 0) return nullptr;
    const size_t head = varint::size(size);
    // Room for a whole 5-byte size, so that view may read that far.
    data_ = new char[std::max<size_t>(head + size, 5)];
    // The pointer returned is just past the size, where the caller writes its bytes. The size is
    // stored as 32 bits, so larger ones do not fit.
    return varint::put(data_, static_cast<uint32_t>(size));
}

namespace {

// The texts of SharedTexts: handle h is slot h - 1 of a table of fixed
// segments that never move, so that a view reads its entry without the
// lock (the caller's hold keeps the entry). An entry stays at its address
// while held; a free entry's handle is given to the next new text. The
// segments' table is zeroed memory that is touched only as segments come.
struct SharedTextPool {
    // holds is read and changed under the mutex; text stays as it is from the entry's making to
    // its deletion, which is what lets view read it without the lock.
    struct Entry {
        std::string text;
        uint64_t holds = 0;
    };
    // A segment has 4096 slots, and 2^20 segments of 2^12 slots cover the 32-bit handles. Handle
    // 4097 has index 4096, which is slot 0 of segment 1.
    static constexpr size_t kSegmentBits = 12;
    static constexpr size_t kSegmentSize = size_t{1} << kSegmentBits;
    static constexpr size_t kSegments = size_t{1} << 20; // handles fit 32 bits
    struct Segment {
        std::atomic<Entry*> slots[kSegmentSize] = {};
    };

    std::mutex mutex;
    Segment** segments = static_cast<Segment**>(std::calloc(kSegments, sizeof(Segment*)));
    uint32_t handles = 0; // handles given out so far, free ones included
    // The keys point into the entries, so an entry has to leave this map before it is deleted.
    std::unordered_map<std::string_view, uint32_t> by_text; // views of the entries' texts
    std::vector<uint32_t> free_handles;
    size_t held = 0;

    // handle must not be 0: there is no slot for it, and handle - 1 would wrap around. The segment
    // must have been made by acquire.
    std::atomic<Entry*>& slot(uint32_t handle) const {
        const size_t index = handle - 1;
        return segments[index >> kSegmentBits]->slots[index & (kSegmentSize - 1)];
    }
};

// Never destroyed: rows in static storage may go after it at exit.
SharedTextPool& shared_text_pool() {
    static SharedTextPool* pool = new SharedTextPool;
    return *pool;
}

// A number as its slot in a row's texts holds it: nothing for 0, else
// zigzag coded (small negative numbers stay short) in 7-bit groups.
std::string number_bytes(int64_t value) {
    std::string bytes;
    if (value != 0) {
        // The shift right gives all ones for a negative value and 0 otherwise, so the sign ends up
        // in the lowest bit: 1 becomes 2, -1 becomes 1 and -3 becomes 5.
        varint::put(bytes, (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
    }
    return bytes;
}

} // namespace

// Gives equal texts the same handle for as long as one of them is held. RowKey relies on this when
// it takes equal handles for equal folder parts.
uint32_t SharedTexts::acquire(std::string_view text) {
    if (text.empty()) return 0;
    SharedTextPool& pool = shared_text_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (auto found = pool.by_text.find(text); found != pool.by_text.end()) {
        ++pool.slot(found->second).load(std::memory_order_relaxed)->holds;
        return found->second;
    }
    uint32_t handle = 0;
    if (!pool.free_handles.empty()) {
        handle = pool.free_handles.back();
        pool.free_handles.pop_back();
    } else {
        // Counted up before use, so the first handle is 1 and 0 stays free for the empty text.
        handle = ++pool.handles;
        const size_t segment = (handle - 1) >> SharedTextPool::kSegmentBits;
        // Needed just for new handles: a reused one lies in a segment that was made when it was
        // first given out.
        if (pool.segments[segment] == nullptr) pool.segments[segment] = new SharedTextPool::Segment;
    }
    auto* entry = new SharedTextPool::Entry{std::string(text), 1};
    // Pairs with the acquire load in view, so that a reader who sees the pointer also sees the
    // finished text.
    pool.slot(handle).store(entry, std::memory_order_release);
    // The key must be a view of entry->text, not of the argument, whose bytes belong to the
    // caller.
    pool.by_text.emplace(entry->text, handle);
    ++pool.held;
    return handle;
}

// The caller's own hold keeps the entry in its slot until the count has gone up; with no hold left
// the slot may be null or have another text.
void SharedTexts::retain(uint32_t handle) {
    if (handle == 0) return;
    SharedTextPool& pool = shared_text_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    ++pool.slot(handle).load(std::memory_order_relaxed)->holds;
}

void SharedTexts::release(uint32_t handle) {
    if (handle == 0) return;
    SharedTextPool& pool = shared_text_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    SharedTextPool::Entry* entry = pool.slot(handle).load(std::memory_order_relaxed);
    if (--entry->holds > 0) return;
    // The map hashes and compares the text to find its key, so this has to come before the delete.
    pool.by_text.erase(entry->text);
    pool.slot(handle).store(nullptr, std::memory_order_relaxed);
    delete entry;
    // From here on the handle may be given to a different text, so a handle kept after its last
    // release, or a view taken through it, must not be used.
    pool.free_handles.push_back(handle);
    --pool.held;
}

std::string_view SharedTexts::view(uint32_t handle) {
    if (handle == 0) return {};
    return shared_text_pool().slot(handle).load(std::memory_order_acquire)->text;
}

size_t SharedTexts::held() {
    SharedTextPool& pool = shared_text_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.held;
}

namespace {

// A text of 32 hex digits (a 16-byte digest, an identifier drawn at
// random), held as its 16 bytes, with what it takes to write it back.
struct HexText {
    char bytes[16] = {};
    // The view points into this object, which therefore has to outlive whatever reads it.
    std::string_view view() const { return {bytes, sizeof bytes}; }
    bool quoted = false; // between double quotes, as S3 gives an object's tag
    bool upper = false;  // its letters in upper case (all of them: mixed case is not packed)
};

// The 16 bytes of text when it is 32 hex digits of one case (quoted, when
// mayQuote); nullopt for any other text.
std::optional<HexText> hex_of(std::string_view text, bool mayQuote) {
    HexText out;
    // 34 is the 32 digits and two quotes. A text with a quote at one end only keeps it and then
    // fails the length check below.
    out.quoted = mayQuote && text.size() == 34 && text.front() == '"' && text.back() == '"';
    if (out.quoted) text = text.substr(1, 32);
    if (text.size() != 32) return std::nullopt;
    bool lower = false;
    for (size_t i = 0; i < 32; ++i) {
        const char c = text[i];
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
            lower = true;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
            out.upper = true;
        } else {
            return std::nullopt;
        }
        // An even place gives the upper four bits and an odd one the lower: "4f" sets 0x40, then
        // adds 0x0f. The bytes start at 0, so the OR leaves nothing behind.
        out.bytes[i / 2] = static_cast<char>(out.bytes[i / 2] | digit << (i % 2 == 0 ? 4 : 0));
    }
    // One flag cannot write mixed case back, so such a text stays a text. With digits alone
    // neither case is set, and both renderings would be the same.
    if (lower && out.upper) return std::nullopt;
    return out;
}

std::string hex_text(std::string_view bytes, bool quoted, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size() + 2);
    if (quoted) text.push_back('"');
    for (const char byte : bytes) {
        text.push_back(digits[static_cast<unsigned char>(byte) >> 4]);
        text.push_back(digits[static_cast<unsigned char>(byte) & 15]);
    }
    if (quoted) text.push_back('"');
    return text;
}

// Whether text is what hex_text(bytes, quoted, upper) gives, without making it.
bool hex_is(std::string_view bytes, bool quoted, bool upper, std::string_view text) {
    // Checked first, as the indexing below relies on it; when quoted, it also ensures that there
    // are two ends to look at.
    if (text.size() != 2 * bytes.size() + (quoted ? 2 : 0)) return false;
    if (quoted) {
        if (text.front() != '"' || text.back() != '"') return false;
        text = text.substr(1, text.size() - 2);
    }
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        // The case counts too: bytes held as lower case do not match the same digits in upper
        // case, since hex_text would not write them so.
        if (text[2 * i] != digits[byte >> 4] || text[2 * i + 1] != digits[byte & 15]) return false;
    }
    return true;
}

// The number a slot holds (see number_bytes).
int64_t slot_number(std::string_view bytes) {
    size_t at = 0;
    const uint64_t coded = varint::take(bytes, at);
    // Undoes number_bytes: for 5, 5 >> 1 is 2 and the lowest bit makes the mask -1, and 2 ^ -1 is
    // -3.
    return static_cast<int64_t>(coded >> 1) ^ -static_cast<int64_t>(coded & 1);
}

} // namespace

StoredRow::StoredRow(const RepoObject& record, const std::string_view* keyName)
    : size(record.size), dirty(record.dirty), mtime(record.mtime), parent_(record.parent_id),
      isdir(static_cast<int8_t>(record.isdir)), symlink(static_cast<int8_t>(record.symlink)),
      deleted(static_cast<int8_t>(record.deleted)), sync_state(static_cast<int8_t>(record.sync_state)),
      offline_state(static_cast<int8_t>(record.offline_state)), in_store(static_cast<int8_t>(record.in_store)) {
    // These strings, and the two HexText values below, are locals because fields holds mere views
    // of them until pack has copied the bytes.
    const std::string permissions = number_bytes(record.permissions);
    const std::string cached_size = number_bytes(record.cached_size);
    const std::string last_poll = number_bytes(record.last_poll);
    const std::string atime = number_bytes(record.atime);
    const std::optional<HexText> tag = hex_of(record.etag, true);
    if (tag) form_ |= kTagDigest | (tag->quoted ? kTagQuoted : 0) | (tag->upper ? kTagUpper : 0);
    const std::optional<HexText> id = hex_of(record.id, false);
    if (id) form_ |= kIdDigest | (id->upper ? kIdUpper : 0);
    // Without a keyName the name is stored in full, as nothing says that the row's key ends in it.
    const bool nameFromKey = keyName != nullptr && *keyName == record.name;
    if (nameFromKey) form_ |= kNameFromKey;
    // The order must be that of the Field enum: pack writes no field numbers, and text finds a
    // slot by counting.
    const std::string_view fields[kFields] = {record.operation,
                                              permissions,
                                              cached_size,
                                              tag ? tag->view() : std::string_view(record.etag),
                                              id ? id->view() : std::string_view(record.id),
                                              nameFromKey ? std::string_view() : std::string_view(record.name),
                                              last_poll,
                                              atime,
                                              record.cache_file,
                                              record.download_url,
                                              record.src_path,
                                              record.src_parent_id};
    pack(fields);
}

std::string StoredRow::etag() const {
    if ((form_ & kTagDigest) == 0) return std::string(text(kEtag));
    return hex_text(text(kEtag), (form_ & kTagQuoted) != 0, (form_ & kTagUpper) != 0);
}

bool StoredRow::etag_is(std::string_view tag) const {
    if ((form_ & kTagDigest) == 0) return text(kEtag) == tag;
    return hex_is(text(kEtag), (form_ & kTagQuoted) != 0, (form_ & kTagUpper) != 0, tag);
}

std::string StoredRow::id() const {
    if ((form_ & kIdDigest) == 0) return std::string(text(kId));
    return hex_text(text(kId), false, (form_ & kIdUpper) != 0);
}

// For an id held as bytes the argument is compared digit by digit with what id() would write, so
// lookups need no string.
bool StoredRow::id_is(std::string_view id) const {
    if ((form_ & kIdDigest) == 0) return text(kId) == id;
    return hex_is(text(kId), false, (form_ & kIdUpper) != 0, id);
}

void StoredRow::set_id(std::string_view value) {
    const std::optional<HexText> id = hex_of(value, false);
    // Clears and sets the id's two bits only; the bits for the tag and the name describe slots
    // that set_text carries over unchanged.
    form_ = static_cast<uint8_t>((form_ & ~(kIdDigest | kIdUpper)) | (id ? kIdDigest : 0) |
                                 (id && id->upper ? kIdUpper : 0));
    set_text(kId, id ? id->view() : value);
}

RepoObject StoredRow::record(const std::string& path) const {
    RepoObject out = unplaced(path);
    out.path = path;
    return out;
}

RepoObject StoredRow::unplaced(std::string_view path) const {
    RepoObject out;
    const size_t slash = path.rfind('/');
    // The last part of path is used when kNameFromKey is set; otherwise the row's own name wins.
    // So path must be the one the row is kept under, or the record gets a wrong name.
    out.name = name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    out.id = id();
    out.parent_id = parent_id();
    out.download_url = download_url();
    out.etag = etag();
    out.mtime = mtime;
    out.atime = atime();
    out.size = size;
    out.isdir = isdir;
    out.symlink = symlink;
    out.deleted = deleted;
    out.sync_state = sync_state;
    out.offline_state = offline_state;
    out.permissions = permissions();
    out.operation = operation();
    out.src_parent_id = src_parent_id();
    out.src_path = src_path();
    out.dirty = dirty;
    out.last_poll = last_poll();
    out.cache_file = cache_file();
    out.cached_size = cached_size();
    out.in_store = in_store;
    return out;
}

// Steps over the slots before the wanted one by their lengths, so later fields take longer to
// reach. The view points into texts_ and ends with the next change to any packed field.
std::string_view StoredRow::text(Field field) const {
    const std::string_view texts = texts_.view();
    size_t at = 0;
    for (int index = 0; at < texts.size(); ++index) {
        const size_t length = static_cast<size_t>(varint::take(texts, at));
        if (index == field) return texts.substr(at, length);
        at += length;
    }
    // The slots ended before field came: pack left it out as one of the trailing empty ones.
    return {};
}

void StoredRow::unpack(std::string_view (&fields)[kFields]) const {
    const std::string_view texts = texts_.view();
    size_t at = 0;
    for (int index = 0; index < kFields; ++index) {
        // Past the last stored slot the length is 0 and at stays at the end, where substr still
        // gives an empty view.
        const size_t length = at < texts.size() ? static_cast<size_t>(varint::take(texts, at)) : 0;
        fields[index] = texts.substr(at, length);
        at += length;
    }
}

int64_t StoredRow::number(Field field) const { return slot_number(text(field)); }

bool StoredRow::holds(const RepoObject& record, std::string_view keyName) const {
    // The plain members come first, as they need no unpacking. The listing mark is not compared,
    // since assign leaves it alone.
    if (size != record.size || dirty != record.dirty || mtime != record.mtime ||
        isdir != static_cast<int8_t>(record.isdir) || symlink != static_cast<int8_t>(record.symlink) ||
        deleted != static_cast<int8_t>(record.deleted) || sync_state != static_cast<int8_t>(record.sync_state) ||
        offline_state != static_cast<int8_t>(record.offline_state) ||
        in_store != static_cast<int8_t>(record.in_store) || parent_id() != record.parent_id) {
        return false;
    }
    // The form the record would take, then its fields as the constructor
    // would pack them (a text that matches a digest's rendering packs to
    // that digest in the same form).
    const bool nameFromKey = keyName == record.name;
    // A name equal to the key but held in full, or the reverse, counts as a change: assign would
    // pack it in the other form.
    if (nameFromKey != ((form_ & kNameFromKey) != 0)) return false;
    std::string_view fields[kFields];
    unpack(fields);
    const bool tagSame = (form_ & kTagDigest) != 0
                             ? hex_is(fields[kEtag], (form_ & kTagQuoted) != 0, (form_ & kTagUpper) != 0, record.etag)
                             : fields[kEtag] == record.etag;
    const bool idSame = (form_ & kIdDigest) != 0 ? hex_is(fields[kId], false, (form_ & kIdUpper) != 0, record.id)
                                                 : fields[kId] == record.id;
    // With nameFromKey the slot itself must be empty, as the constructor leaves it.
    return tagSame && idSame && fields[kName] == (nameFromKey ? std::string_view() : std::string_view(record.name)) &&
           fields[kOperation] == record.operation && slot_number(fields[kPermissions]) == record.permissions &&
           slot_number(fields[kCachedSize]) == record.cached_size &&
           slot_number(fields[kLastPoll]) == record.last_poll && slot_number(fields[kAtime]) == record.atime &&
           fields[kCacheFile] == record.cache_file && fields[kDownloadUrl] == record.download_url &&
           fields[kSrcPath] == record.src_path && fields[kSrcParentId] == record.src_parent_id;
}

void StoredRow::set_number(Field field, int64_t value) { set_text(field, number_bytes(value)); }

void StoredRow::set_text(Field field, std::string_view value) {
    // Copies of all the slots, because pack frees the buffer that their views point into before it
    // writes the new one; value may be such a view as well. The raw slot bytes are copied, so
    // digests stay digests. Every call repacks the whole row, even for one small number.
    std::string held[kFields];
    std::string_view fields[kFields];
    for (int index = 0; index < kFields; ++index) {
        held[index] = index == field ? std::string(value) : std::string(text(static_cast<Field>(index)));
        fields[index] = held[index];
    }
    pack(fields);
}

void StoredRow::pack(const std::string_view (&fields)[kFields]) {
    // Becomes the number of slots written, up to the last one with bytes. A row with just a
    // 16-byte digest tag keeps four: three empty ones of a byte each, then 1 + 16 bytes, 20 in
    // total.
    int used = kFields;
    while (used > 0 && fields[used - 1].empty()) --used;
    size_t total = 0;
    // Must add up to exactly what the loop below writes, as the buffer gets this size.
    for (int index = 0; index < used; ++index) total += varint::size(fields[index].size()) + fields[index].size();
    // Null when no slot is used; the loop below then has no rounds and does not touch it.
    char* out = texts_.reset(total);
    for (int index = 0; index < used; ++index) {
        out = varint::put(out, fields[index].size());
        // An empty view may have a null pointer, which memcpy must not be given even for 0 bytes.
        if (!fields[index].empty()) std::memcpy(out, fields[index].data(), fields[index].size());
        out += fields[index].size();
    }
}

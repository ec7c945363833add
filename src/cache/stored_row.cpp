// StoredRow: packing a record's texts into one buffer and unpacking them.
#include "cache/stored_row.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cache/varint.h"

std::string_view PackedBytes::view() const {
    if (data_ == nullptr) return {};
    uint32_t size = 0;
    std::memcpy(&size, data_, sizeof size);
    return {data_ + sizeof size, size};
}

void PackedBytes::assign(std::string_view bytes) {
    char* fresh = nullptr;
    if (!bytes.empty()) {
        const auto size = static_cast<uint32_t>(bytes.size());
        fresh = new char[sizeof size + bytes.size()];
        std::memcpy(fresh, &size, sizeof size);
        std::memcpy(fresh + sizeof size, bytes.data(), bytes.size());
    }
    delete[] data_;
    data_ = fresh;
}

namespace {

// The texts of SharedTexts: handle h is entries[h - 1]. An entry stays at
// its address while held, so that views of it stay good; a free entry's
// handle is given to the next new text.
struct SharedTextPool {
    struct Entry {
        std::string text;
        uint64_t holds = 0;
    };
    std::mutex mutex;
    std::vector<std::unique_ptr<Entry>> entries;
    std::unordered_map<std::string_view, uint32_t> by_text; // views of the entries' texts
    std::vector<uint32_t> free_handles;
    size_t held = 0;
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
        varint::put(bytes, (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
    }
    return bytes;
}

} // namespace

uint32_t SharedTexts::acquire(std::string_view text) {
    if (text.empty()) return 0;
    SharedTextPool& pool = shared_text_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (auto found = pool.by_text.find(text); found != pool.by_text.end()) {
        ++pool.entries[found->second - 1]->holds;
        return found->second;
    }
    uint32_t handle = 0;
    if (!pool.free_handles.empty()) {
        handle = pool.free_handles.back();
        pool.free_handles.pop_back();
        pool.entries[handle - 1] = std::make_unique<SharedTextPool::Entry>();
    } else {
        pool.entries.push_back(std::make_unique<SharedTextPool::Entry>());
        handle = static_cast<uint32_t>(pool.entries.size());
    }
    SharedTextPool::Entry& entry = *pool.entries[handle - 1];
    entry.text.assign(text);
    entry.holds = 1;
    pool.by_text.emplace(entry.text, handle);
    ++pool.held;
    return handle;
}

void SharedTexts::retain(uint32_t handle) {
    if (handle == 0) return;
    SharedTextPool& pool = shared_text_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    ++pool.entries[handle - 1]->holds;
}

void SharedTexts::release(uint32_t handle) {
    if (handle == 0) return;
    SharedTextPool& pool = shared_text_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    std::unique_ptr<SharedTextPool::Entry>& entry = pool.entries[handle - 1];
    if (--entry->holds > 0) return;
    pool.by_text.erase(entry->text);
    entry.reset();
    pool.free_handles.push_back(handle);
    --pool.held;
}

std::string_view SharedTexts::view(uint32_t handle) {
    if (handle == 0) return {};
    SharedTextPool& pool = shared_text_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.entries[handle - 1]->text;
}

size_t SharedTexts::held() {
    SharedTextPool& pool = shared_text_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.held;
}

StoredRow::StoredRow(const RepoObject& record)
    : size(record.size), dirty(record.dirty), last_poll(record.last_poll), mtime(record.mtime), atime(record.atime),
      isdir(record.isdir), symlink(record.symlink), deleted(record.deleted), sync_state(record.sync_state),
      offline_state(record.offline_state), in_store(record.in_store), parent_(record.parent_id) {
    const std::string permissions = number_bytes(record.permissions);
    const std::string cached_size = number_bytes(record.cached_size);
    const std::string_view fields[kFields] = {record.operation,   permissions,      cached_size,
                                              record.name,        record.id,        std::string_view(),
                                              record.etag,        record.cache_file, record.download_url,
                                              record.src_path,    record.src_parent_id};
    pack(fields);
}

RepoObject StoredRow::record(const std::string& path) const {
    RepoObject out;
    out.name = name();
    out.id = id();
    out.parent_id = parent_id();
    out.download_url = download_url();
    out.etag = etag();
    out.mtime = mtime;
    out.atime = atime;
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
    out.last_poll = last_poll;
    out.cache_file = cache_file();
    out.cached_size = cached_size();
    out.in_store = in_store;
    out.path = path;
    return out;
}

std::string_view StoredRow::text(Field field) const {
    const std::string_view texts = texts_.view();
    size_t at = 0;
    for (int index = 0; at < texts.size(); ++index) {
        const size_t length = static_cast<size_t>(varint::take(texts, at));
        if (index == field) return texts.substr(at, length);
        at += length;
    }
    return {};
}

int64_t StoredRow::number(Field field) const {
    const std::string_view bytes = text(field);
    size_t at = 0;
    const uint64_t coded = varint::take(bytes, at);
    return static_cast<int64_t>(coded >> 1) ^ -static_cast<int64_t>(coded & 1);
}

void StoredRow::set_number(Field field, int64_t value) { set_text(field, number_bytes(value)); }

void StoredRow::set_text(Field field, std::string_view value) {
    std::string held[kFields];
    std::string_view fields[kFields];
    for (int index = 0; index < kFields; ++index) {
        held[index] = index == field ? std::string(value) : std::string(text(static_cast<Field>(index)));
        fields[index] = held[index];
    }
    pack(fields);
}

void StoredRow::pack(const std::string_view (&fields)[kFields]) {
    int used = kFields;
    while (used > 0 && fields[used - 1].empty()) --used;
    size_t total = 0;
    for (int index = 0; index < used; ++index) total += fields[index].size() + 1;
    std::string packed;
    packed.reserve(total);
    for (int index = 0; index < used; ++index) {
        varint::put(packed, fields[index].size());
        packed.append(fields[index]);
    }
    texts_.assign(packed);
}

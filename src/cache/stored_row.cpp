// StoredRow: packing a record's texts into one buffer and unpacking them.
#include "cache/stored_row.h"

#include <cstring>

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

StoredRow::StoredRow(const RepoObject& record)
    : size(record.size), permissions(record.permissions), dirty(record.dirty),
      last_poll(record.last_poll), cached_size(record.cached_size), mtime(record.mtime), atime(record.atime),
      isdir(record.isdir), symlink(record.symlink), deleted(record.deleted), sync_state(record.sync_state),
      offline_state(record.offline_state), in_store(record.in_store) {
    const std::string_view fields[kFields] = {record.operation, record.name,     record.id,       record.parent_id,
                                              record.etag,       record.cache_file, record.download_url,
                                              record.src_path,   record.src_parent_id};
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
    out.permissions = permissions;
    out.operation = operation();
    out.src_parent_id = src_parent_id();
    out.src_path = src_path();
    out.dirty = dirty;
    out.last_poll = last_poll;
    out.cache_file = cache_file();
    out.cached_size = cached_size;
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

// PackedRecords: writing records into a byte buffer and reading them back.
#include "cache/packed_records.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "cache/varint.h"

namespace {

// The fields, in the order of the mask's bits.
enum Field {
    // Each value is a bit position in a record's mask, so kName is bit 0 and kPath bit 22; kFields
    // is the number of fields and has no bit.
    kName, kId, kParentId, kDownloadUrl, kEtag, kMtime, kAtime, kSize, kIsdir, kSymlink, kDeleted, kSyncState,
    kOfflineState, kPermissions, kOperation, kSrcParentId, kSrcPath, kDirty, kLastPoll, kCacheFile, kCachedSize,
    kInStore, kPath, kFields
};

// Signed numbers zig-zagged, so that small negative ones stay short.
uint64_t zigzag(int64_t value) {
    // The right shift gives all ones for a negative value and 0 otherwise, so -1 becomes 1, 1
    // becomes 2 and -2 becomes 3.
    return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}
// The low bit carries the sign: 3 gives 1 ^ -1, which is -2.
int64_t unzigzag(uint64_t value) { return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1); }

// Visits every field of a record, texts through text and numbers through
// number, in the order of Field; R is RepoObject or const RepoObject.
template <typename R, typename Text, typename Number>
void each_field(R& r, Text text, Number number) {
    // Both add and drain walk this list, which keeps the written and read order the same; a field
    // missing here is lost on the way.
    text(kName, r.name);
    text(kId, r.id);
    text(kParentId, r.parent_id);
    text(kDownloadUrl, r.download_url);
    text(kEtag, r.etag);
    number(kMtime, r.mtime);
    number(kAtime, r.atime);
    number(kSize, r.size);
    number(kIsdir, r.isdir);
    number(kSymlink, r.symlink);
    number(kDeleted, r.deleted);
    number(kSyncState, r.sync_state);
    number(kOfflineState, r.offline_state);
    number(kPermissions, r.permissions);
    text(kOperation, r.operation);
    text(kSrcParentId, r.src_parent_id);
    text(kSrcPath, r.src_path);
    number(kDirty, r.dirty);
    number(kLastPoll, r.last_poll);
    text(kCacheFile, r.cache_file);
    number(kCachedSize, r.cached_size);
    number(kInStore, r.in_store);
    text(kPath, r.path);
}

static_assert(kFields <= 32, "the mask is one 32-bit number");

} // namespace

void PackedRecords::add(const std::vector<RepoObject>& page) {
    if (page.empty()) return;
    std::string out;
    for (const RepoObject& record : page) {
        uint32_t mask = 0;
        // A first pass only gathers the mask, since it has to stand before the fields it
        // describes. A record with just a name and a size gets 1 + 128 = 129.
        each_field(
            record, [&](int field, const std::string& value) { if (!value.empty()) mask |= 1u << field; },
            [&](int field, auto value) { if (value != 0) mask |= 1u << field; });
        varint::put(out, mask);
        each_field(
            record,
            [&](int field, const std::string& value) {
                if ((mask & (1u << field)) == 0) return;
                // The length goes first, so a text may hold any bytes, NUL included.
                varint::put(out, value.size());
                out.append(value);
            },
            [&](int field, auto value) {
                if ((mask & (1u << field)) != 0) varint::put(out, zigzag(value));
            });
    }
    // The buffer stays until drain, so the spare capacity left from appending is given up here.
    out.shrink_to_fit();
    pages_.push_back(std::move(out));
    count_ += page.size();
}

void PackedRecords::drain(const std::function<void(RepoObject&)>& take) {
    for (std::string& page : pages_) {
        const std::string_view in(page);
        size_t at = 0;
        while (at < in.size()) {
            const auto mask = static_cast<uint32_t>(varint::take(in, at));
            // A new record each round: fields whose bit is clear are not touched and must not show
            // the previous record's values.
            RepoObject record;
            each_field(
                record,
                [&](int field, std::string& value) {
                    if ((mask & (1u << field)) == 0) return;
                    const size_t length = varint::take(in, at);
                    value.assign(in.substr(at, length));
                    // substr cuts an overlong length at the buffer's end, and this step is capped
                    // likewise: length 10 with 4 bytes left advances by 4.
                    at += std::min(length, in.size() - at);
                },
                [&](int field, auto& value) {
                    if ((mask & (1u << field)) != 0) {
                        value = static_cast<std::remove_reference_t<decltype(value)>>(unzigzag(varint::take(in, at)));
                    }
                });
            // The record lives only for this call; take may move its texts out, but must not keep
            // a reference or add to this holder.
            take(record);
        }
        // Swapping with an empty string releases the memory, which clear() need not do.
        std::string().swap(page);
    }
    pages_.clear();
    count_ = 0;
}

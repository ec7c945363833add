// The message-port frame: header encoding and decoding, and the reader that
// cuts a connection's byte stream into frames. No dependencies beyond the
// standard library, so the fuzzer builds this file on its own.
#include "platform/msgport/msgport.h"

#include <algorithm>
#include <cstring>

namespace orbisk::msgport {

namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::uint16_t kKnownFlags = kWantsReply | kIsReply | kNoData;

} // namespace

std::array<std::uint8_t, kHeaderSize> encode_header(const FrameHeader& header) {
    std::array<std::uint8_t, kHeaderSize> out{};
    put_u32(&out[0], kMagic);
    put_u16(&out[4], kVersion);
    put_u16(&out[6], header.flags);
    put_u32(&out[8], static_cast<std::uint32_t>(header.msgid));
    put_u32(&out[12], header.seq);
    put_u32(&out[16], header.length);
    return out;
}

FrameError decode_header(const std::uint8_t* bytes, FrameHeader& out) {
    if (get_u32(bytes) != kMagic) return FrameError::bad_magic;
    if (get_u16(bytes + 4) != kVersion) return FrameError::bad_version;
    FrameHeader h;
    h.flags = get_u16(bytes + 6);
    h.msgid = static_cast<std::int32_t>(get_u32(bytes + 8));
    h.seq = get_u32(bytes + 12);
    h.length = get_u32(bytes + 16);
    if ((h.flags & ~kKnownFlags) != 0) return FrameError::bad_flags;
    if ((h.flags & kNoData) != 0 && h.length != 0) return FrameError::bad_flags;
    if (h.length > kMaxPayload) return FrameError::too_long;
    out = h;
    return FrameError::none;
}

void FrameReader::feed(const std::uint8_t* data, std::size_t size) {
    if (error_ != FrameError::none) return;
    held_ += size;
    // Payloads up to this size get their whole buffer at once; a longer one
    // grows as its bytes arrive, so a header alone never costs 256 MiB.
    constexpr std::size_t kReserveAtOnce = 1024 * 1024;
    while (size > 0) {
        if (!in_payload_) {
            std::size_t take = std::min(size, kHeaderSize - head_len_);
            std::memcpy(head_ + head_len_, data, take);
            head_len_ += take;
            data += take;
            size -= take;
            if (head_len_ < kHeaderSize) return;
            FrameHeader header;
            FrameError err = decode_header(head_, header);
            if (err != FrameError::none) {
                error_ = err;
                held_ = 0;
                for (const auto& f : ready_) held_ += kHeaderSize + f.payload.size();
                return;
            }
            partial_ = Frame{};
            partial_.header = header;
            if (header.length > 0 && !spares_.empty()) {
                partial_.payload = std::move(spares_.back());
                spares_.pop_back();
                partial_.payload.clear();
            }
            partial_.payload.reserve(std::min<std::size_t>(header.length, kReserveAtOnce));
            in_payload_ = true;
        }
        std::size_t want = partial_.header.length - partial_.payload.size();
        std::size_t take = std::min(size, want);
        partial_.payload.append(reinterpret_cast<const char*>(data), take);
        data += take;
        size -= take;
        if (partial_.payload.size() == partial_.header.length) {
            ready_.push_back(std::move(partial_));
            partial_ = Frame{};
            in_payload_ = false;
            head_len_ = 0;
        }
    }
}

void FrameReader::recycle(std::string&& buffer) {
    // Keep at most a few MiB of spare memory per reader.
    constexpr std::size_t kMaxSpareBytes = 4 * 1024 * 1024;
    std::size_t held = buffer.capacity();
    for (const auto& b : spares_) held += b.capacity();
    if (held <= kMaxSpareBytes) spares_.push_back(std::move(buffer));
}

bool FrameReader::next(Frame& out) {
    if (ready_.empty()) return false;
    out = std::move(ready_.front());
    ready_.pop_front();
    held_ -= kHeaderSize + out.payload.size();
    return true;
}

} // namespace orbisk::msgport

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

namespace {
// A payload's buffer grows with the bytes that arrive, never with the length
// its header declares: payloads up to kFirstRoom get their whole buffer at
// once; a longer one starts with kFirstRoom and doubles each time it is full
// (handing out at most kGrowStep at a time). A header declaring 256 MiB
// followed by a trickle costs about the trickle.
constexpr std::size_t kFirstRoom = 64 * 1024;
constexpr std::size_t kGrowStep = 1024 * 1024;
} // namespace

void FrameReader::start_frame(const FrameHeader& header) {
    partial_ = Frame{};
    partial_.header = header;
    filled_ = 0;
    in_payload_ = true;
    if (header.length > 0) {
        if (!spares_.empty()) {
            // Its old bytes stay until overwritten: only the first filled_
            // bytes count, and a frame is handed out once all are filled.
            partial_.payload = std::move(spares_.back());
            spares_.pop_back();
            spare_bytes_ -= partial_.payload.capacity();
            if (partial_.payload.size() > header.length) partial_.payload.resize(header.length);
        }
        partial_.payload.reserve(std::min<std::size_t>(header.length, kFirstRoom));
    }
    finish_frame_if_complete();
}

void FrameReader::finish_frame_if_complete() {
    if (filled_ < partial_.header.length) return;
    partial_.payload.resize(filled_);
    ready_.push_back(std::move(partial_));
    partial_ = Frame{};
    filled_ = 0;
    in_payload_ = false;
    head_len_ = 0;
}

std::size_t FrameReader::payload_missing() const {
    return in_payload_ ? partial_.header.length - filled_ : 0;
}

char* FrameReader::payload_space(std::size_t max, std::size_t& room) {
    // Room the buffer already has is used first; once it is full it doubles
    // (or gets kFirstRoom), so it never holds much more than twice what came.
    const std::size_t capacity = partial_.payload.capacity();
    const std::size_t ahead = capacity > filled_ ? capacity - filled_ : std::max(filled_, kFirstRoom);
    room = std::min({max, payload_missing(), ahead, kGrowStep});
    if (room == 0) return nullptr;
    if (partial_.payload.size() < filled_ + room) partial_.payload.resize(filled_ + room);
    return partial_.payload.data() + filled_;
}

void FrameReader::payload_filled(std::size_t size) {
    size = std::min(size, payload_missing());
    if (size == 0) return;
    held_ += size;
    filled_ += size;
    finish_frame_if_complete();
}

void FrameReader::feed(const std::uint8_t* data, std::size_t size) {
    if (error_ != FrameError::none) return;
    held_ += size;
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
            start_frame(header);
            continue;
        }
        std::size_t room = 0;
        char* at = payload_space(size, room);
        std::memcpy(at, data, room);
        data += room;
        size -= room;
        filled_ += room;
        finish_frame_if_complete();
    }
}

void FrameReader::recycle(std::string&& buffer) {
    if (spare_bytes_ + buffer.capacity() > kMaxSpareBytes) return;
    spare_bytes_ += buffer.capacity();
    spares_.push_back(std::move(buffer));
}

bool FrameReader::next(Frame& out) {
    if (ready_.empty()) return false;
    out = std::move(ready_.front());
    ready_.pop_front();
    held_ -= kHeaderSize + out.payload.size();
    return true;
}

} // namespace orbisk::msgport

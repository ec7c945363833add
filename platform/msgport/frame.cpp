// The message-port frame: header encoding and decoding, and the reader that
// cuts a connection's byte stream into frames. No dependencies beyond the
// standard library, so the fuzzer builds this file on its own.
#include "platform/msgport/msgport.h"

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
    if (error_ != FrameError::none || size == 0) return;
    // Drop consumed bytes before the buffer grows, so it never holds more
    // than one partial frame plus the new bytes.
    if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(reinterpret_cast<const char*>(data), size);
}

bool FrameReader::next(Frame& out) {
    if (error_ != FrameError::none) return false;
    const std::size_t avail = buffer_.size() - start_;
    if (avail < kHeaderSize) return false;
    const auto* base = reinterpret_cast<const std::uint8_t*>(buffer_.data()) + start_;
    FrameHeader header;
    FrameError err = decode_header(base, header);
    if (err != FrameError::none) {
        error_ = err;
        buffer_.clear();
        start_ = 0;
        return false;
    }
    if (avail - kHeaderSize < header.length) return false;
    out.header = header;
    out.payload.assign(buffer_.data() + start_ + kHeaderSize, header.length);
    start_ += kHeaderSize + header.length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return true;
}

} // namespace orbisk::msgport

// Fuzzes the message-port frame reader: arbitrary bytes, fed in arbitrary
// pieces, payload bytes partly written in place as the port's reader does,
// into reused buffers. It must not crash or read outside its input, must
// refuse lengths above the limit, and every frame it hands out must be
// exactly the bytes the header announced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/msgport/msgport.h"

using namespace orbisk::msgport;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the piece size, so frames split at every point,
    // and whether payload bytes are written in place.
    const std::size_t piece = 1 + data[0] % 64;
    const bool in_place = (data[0] & 0x40) != 0;
    ++data;
    --size;

    // Header decoding on its own.
    if (size >= kHeaderSize) {
        FrameHeader h;
        FrameError e = decode_header(data, h);
        std::uint32_t length = data[16] | (data[17] << 8) | (data[18] << 16) | (static_cast<std::uint32_t>(data[19]) << 24);
        if (e == FrameError::none) {
            check(h.length == length && h.length <= kMaxPayload);
            auto again = encode_header(h);
            check(std::memcmp(again.data(), data, kHeaderSize) == 0);
        }
        if (length > kMaxPayload) check(e != FrameError::none);
    }

    FrameReader reader;
    std::size_t consumed = 0;
    for (std::size_t off = 0; off < size; off += piece) {
        const std::size_t n = size - off < piece ? size - off : piece;
        // An exact-size copy, so reading past a piece is caught.
        std::vector<std::uint8_t> chunk(data + off, data + off + n);
        std::size_t used = 0;
        while (in_place && used < chunk.size() && reader.payload_missing() > 0) {
            std::size_t room = 0;
            char* space = reader.payload_space(chunk.size() - used, room);
            check(space != nullptr && room > 0 && room <= chunk.size() - used && room <= reader.payload_missing());
            std::memcpy(space, chunk.data() + used, room);
            reader.payload_filled(room);
            used += room;
        }
        reader.feed(chunk.data() + used, chunk.size() - used);
        Frame f;
        while (reader.next(f)) {
            check(f.header.length <= kMaxPayload);
            check(f.payload.size() == f.header.length);
            check(consumed + kHeaderSize + f.payload.size() <= size);
            check(std::memcmp(f.payload.data(), data + consumed + kHeaderSize, f.payload.size()) == 0);
            consumed += kHeaderSize + f.payload.size();
            reader.recycle(std::move(f.payload));  // its stale bytes must never show in a later frame
            f = Frame{};
        }
        if (reader.error() != FrameError::none) break;
        check(consumed + reader.buffered() == off + n);
    }
    return 0;
}

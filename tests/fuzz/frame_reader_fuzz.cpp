// Fuzzes the message-port frame reader: arbitrary bytes, fed in arbitrary
// pieces. It must not crash or read outside its input, must refuse lengths
// above the limit, and every frame it hands out must be exactly the bytes
// the header announced.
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
    // The first byte picks the piece size, so frames split at every point.
    const std::size_t piece = 1 + data[0] % 64;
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
        reader.feed(chunk.data(), chunk.size());
        Frame f;
        while (reader.next(f)) {
            check(f.header.length <= kMaxPayload);
            check(f.payload.size() == f.header.length);
            check(consumed + kHeaderSize + f.payload.size() <= size);
            check(std::memcmp(f.payload.data(), data + consumed + kHeaderSize, f.payload.size()) == 0);
            consumed += kHeaderSize + f.payload.size();
        }
        if (reader.error() != FrameError::none) break;
        check(consumed + reader.buffered() == off + n);
    }
    return 0;
}

// SHA-256 of a whole text, through Nettle; see sha256.h.
#include "platform/msgport/sha256.h"

#include <nettle/sha2.h>

namespace orbisk::msgport {

std::string sha256_hex(const std::string& text) {
    sha256_ctx context;
    sha256_init(&context);
    // The length comes from size(), so zero bytes inside the text are hashed too.
    sha256_update(&context, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (const uint8_t byte : digest) {
        // The high four bits go first: byte 0xa7 gives kHex[10], then kHex[7], so "a7".
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
    }
    return out;
}

} // namespace orbisk::msgport

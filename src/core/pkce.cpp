// The S256 challenge of a PKCE verifier.
#include "core/pkce.h"

#include "core/digests.h"

namespace orbisk::pkce {

namespace {

// Base64 with the URL's alphabet ("-" and "_") and no padding.
std::string base64url(const unsigned char* bytes, std::size_t length) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < length; i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i + 1 == length) {
        const unsigned v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (i + 2 == length) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

} // namespace

std::string code_challenge(const std::string& verifier) {
    unsigned char digest[SHA256::HashBytes];
    SHA256 hasher;
    hasher.add(verifier.data(), verifier.size());
    hasher.getHash(digest);
    return base64url(digest, sizeof digest);
}

} // namespace orbisk::pkce

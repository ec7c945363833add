// The S256 challenge of a PKCE verifier.
#include "core/pkce.h"

#include "core/digests.h"

namespace orbisk::pkce {

std::string code_challenge(const std::string& verifier) {
    unsigned char digest[SHA256::HashBytes];
    SHA256 hasher;
    hasher.add(verifier.data(), verifier.size());
    hasher.getHash(digest);
    // Base64 in the URL's alphabet ("-" and "_"), without padding.
    std::string text = encode_base64(digest, sizeof digest);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

} // namespace orbisk::pkce

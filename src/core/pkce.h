// PKCE for OAuth code exchanges: the S256 challenge of a verifier, which the
// authorisation address carries while the verifier itself goes only with the
// code exchange. Shared by the application's sign-in and the web page's.
#pragma once

#include <string>

namespace orbisk::pkce {

// The S256 challenge: base64url of the verifier's SHA-256, without padding.
std::string code_challenge(const std::string& verifier);

} // namespace orbisk::pkce

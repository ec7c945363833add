// The per-request signing step of the two S3 authorisation kinds: AWS
// Signature Version 2 (kind 7) and Version 4 (kind 8, services "s3" and
// "kms"), on top of AWSSIG. Kept apart from the transport so that its
// authorisation step can call it; S3Connection::authorize_request does.
//
// The credentials are passed in as one snapshot (S3Credentials), taken by the
// caller under its own lock, so a reload on another thread never mixes an old
// access key with a new secret in one signature. Nothing here logs.
#pragma once

#include <string>

#include "awssig.h"
#include "connections/s3_request.h"

struct S3Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;
};

namespace s3 {

inline constexpr int kAuthKindV2 = 7;
inline constexpr int kAuthKindV4 = 8;

// SHA-256 of the two characters "{}", the body of the KMS list calls.
inline constexpr const char* kEmptyJsonSha256 = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

// True when the URL addresses a regional AWS KMS endpoint ("https://kms.").
inline bool is_kms_url(const std::string& url) { return url.rfind("https://kms.", 0) == 0; }

// Signs `request` for auth_kind 7 or 8; other kinds are left alone.
// default_region is the drive's option "region" (or empty).
template <class Request>
void sign_request(Request& request, int auth_kind, const S3Credentials& c, const std::string& default_region) {
    AWSSIG::url parsed(request.url);
    if (auth_kind == kAuthKindV2) {
        request.headers["host"] = parsed.host;
        request.headers["Accept"] = "*/*";
        AWSSIG::sign_complete_request_v2(request, c.access_key_id, c.secret_access_key);
        request.headers.erase("host");
        request.headers.erase("Accept");
        return;
    }
    if (auth_kind != kAuthKindV4) return;
    std::string region = default_region.empty() ? std::string(kDefaultRegion) : default_region;
    if (!is_kms_url(request.url)) {
        auto it = request.headers.find("x-amz-bucket-region");
        if (it != request.headers.end()) region = it->second;
        request.headers["host"] = parsed.host;
        request.headers["Accept"] = "*/*";
        request.headers["x-amz-content-sha256"] = "UNSIGNED-PAYLOAD";
        if (!c.session_token.empty()) request.headers["x-amz-security-token"] = c.session_token;
        AWSSIG::sign_complete_request_v4(request, c.access_key_id, c.secret_access_key, "s3", region);
        request.headers.erase("host");
        request.headers.erase("Accept");
        return;
    }
    request.headers["host"] = parsed.host;
    request.headers.erase("Accept");
    request.headers.erase("Expect");
    auto it = request.headers.find("x-amz-bucket-region");
    if (it != request.headers.end()) {
        region = it->second;
        request.headers.erase(it);
    }
    request.headers["x-amz-content-sha256"] = kEmptyJsonSha256;
    if (!c.session_token.empty()) request.headers["x-amz-security-token"] = c.session_token;
    AWSSIG::sign_complete_request_v4(request, c.access_key_id, c.secret_access_key, "kms", region);
    request.headers.erase("host");
    request.headers["Accept"] = ""; // a blank header keeps libcurl from adding its own
}

} // namespace s3

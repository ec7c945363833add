// AWS request signing for S3-style services: Signature Version 4 in an
// "Authorization" header, Signature Version 4 as the query parameters of a
// presigned URL, and Signature Version 2 in an "Authorization" header.
//
// Everything here is a pure function of its arguments: the signing entry
// points have forms that take the time explicitly (tests pin it) and forms that
// read the wall clock of platform/clock. No state is kept, so any number of
// threads may sign at once. Nothing here logs; keys, secrets, session tokens
// and signatures never leave these functions except in the request they sign.
//
// A request is anything with the fields `method`, `url` (without the query),
// `content_type` (strings), `query` and `headers` (std::map<string, string>);
// the transport's request type has them. The templates below take such a
// request, the rest of the functions work on a `RequestView` of it.
#pragma once

#include <ctime>
#include <map>
#include <string>

class AWSSIG {
public:
    using StringMap = std::map<std::string, std::string>;

    // The two fixed texts of the version 4 key derivation.
    static const std::string AWS4;         // "AWS4"
    static const std::string AWS4_REQUEST; // "aws4_request"

    // A URL split into scheme, host (with any port or user information), path
    // and the text after "?". Scheme and host are lower-cased; nothing is
    // decoded.
    struct url {
        explicit url(const std::string& text);
        std::string protocol;
        std::string host;
        std::string path;
        std::string query_text;
    };

    // The parts of a request that signing reads and writes.
    struct RequestView {
        const std::string& method;
        const std::string& url;
        const std::string& content_type;
        StringMap& query;
        StringMap& headers;
    };

    template <class Request>
    static RequestView view(Request& r) {
        return RequestView{r.method, r.url, r.content_type, r.query, r.headers};
    }

    // ---- Signature version 4, header form ----
    // Sets "x-amz-date" and "Authorization"; every header in the map at that
    // moment is signed. The payload hash is the value of "x-amz-content-sha256"
    // as the caller set it.
    template <class Request>
    static void sign_complete_request_v4(Request& request, std::string access_key_id, std::string secret_access_key,
                                         std::string service, std::string region, std::time_t now) {
        sign_v4(view(request), access_key_id, secret_access_key, service, region, now);
    }
    template <class Request>
    static void sign_complete_request_v4(Request& request, std::string access_key_id, std::string secret_access_key,
                                         std::string service, std::string region) {
        sign_v4(view(request), access_key_id, secret_access_key, service, region, wall_now());
    }

    // ---- Signature version 4, presigned URL ----
    // Adds X-Amz-Algorithm, X-Amz-Credential, X-Amz-Date, X-Amz-Expires,
    // X-Amz-SignedHeaders (= "host"), X-Amz-Security-Token when a session token
    // is given, and X-Amz-Signature to the query map; sets the "host" header.
    // Returns the signature.
    template <class Request>
    static std::string presign_complete_request_v4(Request& request, std::string access_key_id,
                                                   std::string secret_access_key, std::string service,
                                                   std::string region, std::string expires,
                                                   std::string session_token, std::time_t now) {
        return presign_v4(view(request), access_key_id, secret_access_key, service, region, expires, session_token,
                          now);
    }
    template <class Request>
    static std::string presign_complete_request_v4(Request& request, std::string access_key_id,
                                                   std::string secret_access_key, std::string service,
                                                   std::string region, std::string expires,
                                                   std::string session_token = std::string()) {
        return presign_v4(view(request), access_key_id, secret_access_key, service, region, expires, session_token,
                          wall_now());
    }

    // ---- Signature version 2 ----
    // Sets "Date" and "Authorization".
    template <class Request>
    static void sign_complete_request_v2(Request& request, std::string access_key_id, std::string secret_access_key,
                                         std::time_t now) {
        sign_v2(view(request), access_key_id, secret_access_key, now);
    }
    template <class Request>
    static void sign_complete_request_v2(Request& request, std::string access_key_id,
                                         std::string secret_access_key) {
        sign_v2(view(request), access_key_id, secret_access_key, wall_now());
    }

    // ---- The steps, on a view of the request ----
    static void sign_v4(RequestView request, const std::string& access_key_id, const std::string& secret_access_key,
                        const std::string& service, const std::string& region, std::time_t now);
    static std::string presign_v4(RequestView request, const std::string& access_key_id,
                                  const std::string& secret_access_key, const std::string& service,
                                  const std::string& region, const std::string& expires,
                                  const std::string& session_token, std::time_t now);
    static void sign_v2(RequestView request, const std::string& access_key_id, const std::string& secret_access_key,
                        std::time_t now);

    // The version 4 "Authorization" value for the headers now in the map.
    static std::string calculate_authorization_header_v4(const RequestView& request, std::time_t now,
                                                         const std::string& access_key_id,
                                                         const std::string& secret_access_key,
                                                         const std::string& region, const std::string& service);
    // The presigning signature: only "host" is signed, the payload is unsigned.
    static std::string calculate_authorization_signature(const RequestView& request, std::time_t now,
                                                         const std::string& secret_access_key,
                                                         const std::string& region, const std::string& service);
    // The version 2 "Authorization" value, over the "Date" header in the map.
    static std::string calculate_authorization_header_v2(const RequestView& request,
                                                         const std::string& access_key_id,
                                                         const std::string& secret_access_key);

    static std::string canonical_request_v4(const RequestView& request, const std::string& payload_hash);
    static std::string canonical_uri_v4(const RequestView& request);
    // Query map entries (and any parameters written into the URL text), sorted
    // by name; values percent-encoded, names as they are.
    static std::string canonical_query_string_v4(const RequestView& request);
    static std::string canonical_headers_v4(const RequestView& request);
    static std::string signed_headers_v4(const RequestView& request);
    static std::string credential_scope_v4(std::time_t now, const std::string& region, const std::string& service);
    static std::string string_to_sign_v4(std::time_t now, const std::string& scope,
                                         const std::string& canonical_request);
    // Raw 32-byte version 4 signing key.
    static std::string signing_key_v4(std::time_t now, const std::string& secret_access_key,
                                      const std::string& region, const std::string& service);

    static std::string string_to_sign_v2(const RequestView& request);
    static std::string canonical_amz_headers_v2(const RequestView& request);
    static std::string canonical_resource_v2(const RequestView& request);
    // True for the names of S3 sub-resources that version 2 signs.
    static bool is_v2_subresource(const std::string& name);

    static std::string ISO8601_date(std::time_t now); // 20130524T000000Z
    static std::string utc_yyyymmdd(std::time_t now); // 20130524
    static std::string http_date(std::time_t now);    // Tue, 27 Mar 2007 19:36:42 GMT

    // HMAC of data under key: lower-case hex with hex set, else raw bytes.
    static std::string EncodeHMACSHA256(const std::string& key, const std::string& data, bool hex);
    static std::string EncodeHMACSHA1(const std::string& key, const std::string& data, bool hex);

    static std::string container_from_path(const std::string& path);
    static std::string trim(const std::string& text); // strips leading and trailing spaces only
    static std::string hashed_empty_payload();
    static std::string hashed_string_payload(const std::string& payload);
    static std::string string_to_hex(const std::string& bytes); // upper-case hex
    // Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (upper-case hex).
    static std::string uri_encode(const std::string& text);

private:
    static std::time_t wall_now();
};

// Hex text to bytes, two characters at a time; a piece that is not hex gives
// the value of its leading hex digits (0 when there are none).
std::string HexToBytes(const std::string& hex);

// AWS request signing: Signature Version 4 (header and presigned URL) and
// Signature Version 2. Pure functions over a view of the request; the only
// outside input is the time, which callers may pass in. Nothing is logged.
#include "core/awssig.h"

#include <chrono>
#include <cstdio>

#include "core/digests.h"
#include "platform/clock/clock.h"
#include "core/utils.h"

// Prefixed to the secret access key to form the first HMAC key in signing_key_v4.
const std::string AWSSIG::AWS4 = "AWS4";
// Ends the credential scope and is also the last message in the signing key derivation; the two
// uses must agree.
const std::string AWSSIG::AWS4_REQUEST = "aws4_request";

namespace {

// Appears in the string to sign as well as in the Authorization header or the X-Amz-Algorithm
// parameter, so signed and announced algorithm stay the same.
const char* const kAlgorithm = "AWS4-HMAC-SHA256";
// Stands where the payload hash would be in a presigned request, so the signature does not cover
// the body.
const char* const kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Changes ASCII letters only, so the result does not depend on the process locale and other bytes
// pass through.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Removes every header whose name equals lower_name when lower-cased.
void erase_header(AWSSIG::StringMap& headers, const std::string& lower_name) {
    // Erasing invalidates the iterator, so the loop continues from the one erase returns and
    // advances by itself only when nothing was removed. The scan does not stop at a match, as
    // several spellings may be present.
    for (auto it = headers.begin(); it != headers.end();) {
        if (lower(it->first) == lower_name)
            it = headers.erase(it);
        else
            ++it;
    }
}

// The value of a header looked up without regard to case; with several
// spellings the one last in byte order wins, as in the canonical headers.
const std::string* find_header(const AWSSIG::StringMap& headers, const std::string& lower_name) {
    // The loop runs on after a match so that the last spelling wins. The pointer refers into the
    // caller's map and is void once that entry is erased; null means the header is absent.
    const std::string* found = nullptr;
    for (const auto& [name, value] : headers)
        if (lower(name) == lower_name) found = &value;
    return found;
}

// Lower-cased header names to trimmed values; a later spelling wins.
std::map<std::string, std::string> canonical_header_map(const AWSSIG::StringMap& headers) {
    std::map<std::string, std::string> out;
    // Assignment, not insertion, is what makes the later spelling replace the earlier one.
    // find_header follows the same rule, so both see the same value.
    for (const auto& [name, value] : headers) out[lower(name)] = AWSSIG::trim(value);
    return out;
}

// Parameters written into the URL text after "?": names as written, values
// decoded. Empty pieces are skipped.
std::map<std::string, std::string> url_query_parameters(const std::string& query_text) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    // The test allows start to equal the size, which happens for empty text or after a trailing
    // "&"; that last piece is empty and skipped. Then start passes the size and the loop ends.
    while (start <= query_text.size()) {
        size_t end = query_text.find('&', start);
        if (end == std::string::npos) end = query_text.size();
        const std::string piece = query_text.substr(start, end - start);
        if (!piece.empty()) {
            // Only the first "=" separates, so a value may contain more of them. "a=1&b" gives a
            // with "1" and b with an empty value; a repeated name keeps its last value.
            const size_t eq = piece.find('=');
            if (eq == std::string::npos)
                out[piece] = "";
            else
                out[piece.substr(0, eq)] = unquote_uri(piece.substr(eq + 1));
        }
        start = end + 1;
    }
    return out;
}

// Query map entries merged over the URL's own parameters.
std::map<std::string, std::string> all_query_parameters(const AWSSIG::RequestView& request) {
    // The entries of the query map are applied second and so replace URL parameters of the same
    // name. The result is sorted by name in byte order, which the canonical strings rely on.
    std::map<std::string, std::string> params = url_query_parameters(AWSSIG::url(request.url).query_text);
    for (const auto& [name, value] : request.query) params[name] = value;
    return params;
}

// Uses the reentrant gmtime_r with the caller's own storage, so threads signing at the same time
// do not share a buffer.
bool utc_calendar(std::time_t now, std::tm& out) { return gmtime_r(&now, &out) != nullptr; }

// Returns an empty string when the time cannot be converted, or when the result does not fit the
// 64-byte buffer, since strftime then reports 0.
std::string format_utc(std::time_t now, const char* format) {
    std::tm tm{};
    if (!utc_calendar(now, tm)) return std::string();
    char buffer[64];
    const size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

// Gives 0 to 15 for a digit of either case and -1 for any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bucket of a virtual-hosted AWS S3 host ("bucket.s3.amazonaws.com",
// "bucket.s3.region.amazonaws.com", "bucket.s3-region.amazonaws.com"); empty
// for path-style hosts and for every other service.
std::string virtual_host_bucket(std::string host) {
    // Cuts off a port. A "]" after the last colon means that the colon belongs to a bracketed IPv6
    // address, which is left alone.
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) host.erase(colon);
    const std::string suffix = ".amazonaws.com";
    if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::string();
    // Searching from the right keeps a bucket whose own name contains ".s3." whole. The pattern
    // needs a dot before "s3", so a path-style host that starts with "s3." does not match.
    const size_t dot = host.rfind(".s3.");
    const size_t dash = host.rfind(".s3-");
    size_t at = std::string::npos;
    if (dot != std::string::npos) at = dot;
    // When both forms occur, the one further right marks the end of the bucket; the other is then
    // part of the bucket name.
    if (dash != std::string::npos && (at == std::string::npos || dash > at)) at = dash;
    if (at == std::string::npos || at == 0) return std::string();
    return host.substr(0, at);
}

} // namespace

// ---------------------------------------------------------------------------
// URL

AWSSIG::url::url(const std::string& text) {
    // Splits the text into protocol, host, path and query without decoding anything. Protocol and
    // host are lower-cased, while path and query keep their case because they are signed as
    // written. A port stays part of the host.
    const size_t scheme_end = text.find("://");
    if (scheme_end == std::string::npos) {
        // Without "://" the whole text is taken as the protocol, and the other parts stay empty.
        protocol = lower(text);
        return;
    }
    protocol = lower(text.substr(0, scheme_end));
    const size_t host_start = scheme_end + 3;
    // The host ends at the path or, for a URL without a path, at the query.
    const size_t host_end = text.find_first_of("/?", host_start);
    host = lower(text.substr(host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start));
    if (host_end == std::string::npos) return;
    const size_t question = text.find('?', host_end);
    if (question == std::string::npos) {
        path = text.substr(host_end);
    } else {
        // If the query follows the host directly, host_end is the "?" itself and the path comes
        // out empty; the canonical functions put "/" in its place.
        path = text.substr(host_end, question - host_end);
        query_text = text.substr(question + 1);
    }
}

// ---------------------------------------------------------------------------
// Small helpers

std::time_t AWSSIG::wall_now() {
    return std::chrono::system_clock::to_time_t(orbisk::clock().wall_now());
}

// Time 0 gives "19700101T000000Z". Its first eight characters equal utc_yyyymmdd for the same
// time, so the date in the scope agrees with the timestamp when both get the same now.
std::string AWSSIG::ISO8601_date(std::time_t now) { return format_utc(now, "%Y%m%dT%H%M%SZ"); }

std::string AWSSIG::utc_yyyymmdd(std::time_t now) { return format_utc(now, "%Y%m%d"); }

std::string AWSSIG::http_date(std::time_t now) {
    // English names whatever the process locale.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    // The weekday and month index the name tables, so they are range-checked first. A time that
    // cannot be converted gives an empty string.
    if (!utc_calendar(now, tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11)
        return std::string();
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The digest arrives as hex text. With hex false it is turned into raw bytes, the form needed when
// the result is the key of another HMAC. Note that hmac takes the data first and the key second.
std::string AWSSIG::EncodeHMACSHA256(const std::string& key, const std::string& data, bool hex) {
    const std::string digest = hmac<SHA256>(data, key);
    return hex ? digest : HexToBytes(digest);
}

std::string AWSSIG::EncodeHMACSHA1(const std::string& key, const std::string& data, bool hex) {
    const std::string digest = hmac<SHA1>(data, key);
    return hex ? digest : HexToBytes(digest);
}

// The leading "::" selects the free function; without it the member would call itself.
std::string AWSSIG::container_from_path(const std::string& path) { return ::container_from_path(path); }

// Strips spaces only; tabs and line breaks stay, unlike in a general whitespace trim.
std::string AWSSIG::trim(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

std::string AWSSIG::hashed_empty_payload() { return SHA256()(std::string()); }

std::string AWSSIG::hashed_string_payload(const std::string& payload) { return SHA256()(payload); }

std::string AWSSIG::string_to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a negative char would shift to a negative index into the digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Encodes byte by byte, so a multi-byte UTF-8 character becomes several escapes. The slash is
// encoded too, which suits query values but not whole paths: "a/b c" becomes "a%2Fb%20c".
std::string AWSSIG::uri_encode(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// Takes two digits per byte: "4a" is 4 * 16 + 10 = 74. A single digit left at the end forms a byte
// of its own. A character that is not hex ends its pair early, and the byte keeps the value read
// so far.
std::string HexToBytes(const std::string& hex) {
    std::string out;
    out.reserve(hex.size() / 2 + 1);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (size_t j = i; j < i + 2 && j < hex.size(); ++j) {
            const int d = hex_digit(hex[j]);
            if (d < 0) break;
            value = value * 16 + d;
        }
        out += static_cast<char>(value);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Signature version 4

std::string AWSSIG::canonical_uri_v4(const RequestView& request) {
    // The path is used exactly as it stands in the URL, so the caller must already have
    // percent-encoded it the way it will be sent.
    const std::string path = url(request.url).path;
    return path.empty() ? "/" : path;
}

// Values are encoded here after the URL's own were decoded, so both sources end up in one form.
// Names go out unchanged and must already be encoded. A parameter without a value still gets its
// "=": "b=x%2Fy&a" becomes "a=&b=x%2Fy".
std::string AWSSIG::canonical_query_string_v4(const RequestView& request) {
    std::string out;
    for (const auto& [name, value] : all_query_parameters(request)) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += uri_encode(value);
    }
    return out;
}

// Writes one "name:value" line per header, sorted by lower-case name. Every header in the map is
// included, and signed_headers_v4 builds its list from the same map, so the two stay in step.
std::string AWSSIG::canonical_headers_v4(const RequestView& request) {
    std::string out;
    for (const auto& [name, value] : canonical_header_map(request.headers)) {
        out += name;
        out += ':';
        out += value;
        out += '\n';
    }
    return out;
}

std::string AWSSIG::signed_headers_v4(const RequestView& request) {
    std::string out;
    for (const auto& entry : canonical_header_map(request.headers)) {
        if (!out.empty()) out += ';';
        out += entry.first;
    }
    return out;
}

// The header block already ends with a newline, so the "\n" after it produces the empty line that
// separates it from the signed-header list. The payload hash goes last, without a newline.
std::string AWSSIG::canonical_request_v4(const RequestView& request, const std::string& payload_hash) {
    return request.method + "\n" + canonical_uri_v4(request) + "\n" + canonical_query_string_v4(request) + "\n" +
           canonical_headers_v4(request) + "\n" + signed_headers_v4(request) + "\n" + payload_hash;
}

// Joins the parts as in "20210302/us-east-1/s3/aws4_request". The region and service must be those
// given to signing_key_v4, or scope and key no longer match.
std::string AWSSIG::credential_scope_v4(std::time_t now, const std::string& region, const std::string& service) {
    return utc_yyyymmdd(now) + "/" + region + "/" + service + "/" + AWS4_REQUEST;
}

// The canonical request enters only as its SHA-256 hash, so a difference in a single byte of it
// changes the signature.
std::string AWSSIG::string_to_sign_v4(std::time_t now, const std::string& scope,
                                      const std::string& canonical_request) {
    return std::string(kAlgorithm) + "\n" + ISO8601_date(now) + "\n" + scope + "\n" +
           SHA256()(canonical_request);
}

// Chains four HMACs, each keyed with the raw bytes of the one before: date, region, service, then
// the fixed ending. Passing hex text between the steps would give a different key. The key depends
// on the UTC day, so one kept for reuse expires with that day.
std::string AWSSIG::signing_key_v4(std::time_t now, const std::string& secret_access_key, const std::string& region,
                                   const std::string& service) {
    const std::string k_date = EncodeHMACSHA256(AWS4 + secret_access_key, utc_yyyymmdd(now), false);
    const std::string k_region = EncodeHMACSHA256(k_date, region, false);
    const std::string k_service = EncodeHMACSHA256(k_region, service, false);
    return EncodeHMACSHA256(k_service, AWS4_REQUEST, false);
}

std::string AWSSIG::calculate_authorization_header_v4(const RequestView& request, std::time_t now,
                                                      const std::string& access_key_id,
                                                      const std::string& secret_access_key,
                                                      const std::string& region, const std::string& service) {
    // The hash is read from the header, not computed from a body, so the caller has to set it
    // beforehand. It is trimmed just like the canonical header value, so both places in the
    // canonical request agree.
    const std::string* payload = find_header(request.headers, "x-amz-content-sha256");
    const std::string payload_hash = payload ? trim(*payload) : std::string();
    const std::string scope = credential_scope_v4(now, region, service);
    const std::string to_sign = string_to_sign_v4(now, scope, canonical_request_v4(request, payload_hash));
    const std::string signature =
        EncodeHMACSHA256(signing_key_v4(now, secret_access_key, region, service), to_sign, true);
    return std::string(kAlgorithm) + " Credential=" + access_key_id + "/" + scope +
           ", SignedHeaders=" + signed_headers_v4(request) + ", Signature=" + signature;
}

void AWSSIG::sign_v4(RequestView request, const std::string& access_key_id, const std::string& secret_access_key,
                     const std::string& service, const std::string& region, std::time_t now) {
    // A request signed before (a retry) must not sign its old signature.
    erase_header(request.headers, "authorization");
    // Removing the other spellings first leaves one date header, set from the same now that the
    // scope and the signing key use.
    erase_header(request.headers, "x-amz-date");
    request.headers["x-amz-date"] = ISO8601_date(now);
    if (find_header(request.headers, "x-amz-content-sha256") == nullptr)
        request.headers["x-amz-content-sha256"] = "";
    // Comes last because the calculation reads the date and payload headers set above. Changing a
    // signed header or the query afterwards makes the signature invalid.
    request.headers["Authorization"] =
        calculate_authorization_header_v4(request, now, access_key_id, secret_access_key, region, service);
}

// Computes the hex signature for a presigned URL. The X-Amz query parameters must already be in
// the request, without X-Amz-Signature, because the whole query string is signed.
std::string AWSSIG::calculate_authorization_signature(const RequestView& request, std::time_t now,
                                                      const std::string& secret_access_key,
                                                      const std::string& region, const std::string& service) {
    // The signed-header list of a presigned URL is "host" alone, so only the
    // host enters the canonical headers whatever else the map holds.
    const std::string* host = find_header(request.headers, "host");
    // A host header takes precedence; otherwise the host of the URL is used, including its port if
    // it has one.
    const std::string host_value = host ? trim(*host) : url(request.url).host;
    const std::string canonical = request.method + "\n" + canonical_uri_v4(request) + "\n" +
                                  canonical_query_string_v4(request) + "\n" + "host:" + host_value + "\n" + "\n" +
                                  "host" + "\n" + kUnsignedPayload;
    const std::string to_sign = string_to_sign_v4(now, credential_scope_v4(now, region, service), canonical);
    return EncodeHMACSHA256(signing_key_v4(now, secret_access_key, region, service), to_sign, true);
}

// Fills the query map with the presigning parameters, signs them, then adds the signature and also
// returns it. The value of expires is passed on as given, without a check.
std::string AWSSIG::presign_v4(RequestView request, const std::string& access_key_id,
                               const std::string& secret_access_key, const std::string& service,
                               const std::string& region, const std::string& expires,
                               const std::string& session_token, std::time_t now) {
    // A signature or token from an earlier presigning must not be signed again. The token has to
    // go explicitly, since it is set below only when there is a new one.
    request.query.erase("X-Amz-Signature");
    request.query.erase("X-Amz-Security-Token");
    request.query["X-Amz-Algorithm"] = kAlgorithm;
    request.query["X-Amz-Credential"] = access_key_id + "/" + credential_scope_v4(now, region, service);
    request.query["X-Amz-Date"] = ISO8601_date(now);
    request.query["X-Amz-Expires"] = expires;
    request.query["X-Amz-SignedHeaders"] = "host";
    // Temporary credentials are only valid together with their session token.
    if (!session_token.empty()) request.query["X-Amz-Security-Token"] = session_token;
    erase_header(request.headers, "host");
    // The host is taken from the URL whatever the caller had set, so the signature is bound to the
    // host the URL points to.
    request.headers["host"] = url(request.url).host;
    const std::string signature =
        calculate_authorization_signature(request, now, secret_access_key, region, service);
    // Added only after signing, since a signature cannot cover itself.
    request.query["X-Amz-Signature"] = signature;
    return signature;
}

// ---------------------------------------------------------------------------
// Signature version 2

bool AWSSIG::is_v2_subresource(const std::string& name) {
    // The sub-resources and response overrides that S3 and the S3-compatible
    // services include in the version 2 canonical resource.
    static const char* const names[] = {
        "accelerate", "acl", "analytics", "cors", "defaultObjectAcl", "delete", "encryption", "intelligent-tiering",
        "inventory", "legal-hold", "lifecycle", "location", "logging", "metrics", "notification", "object-lock",
        "partNumber", "policy", "replication", "requestPayment", "response-cache-control",
        "response-content-disposition", "response-content-encoding", "response-content-language",
        "response-content-type", "response-expires", "restore", "retention", "select", "select-type",
        "storageClass", "tagging", "torrent", "uploadId", "uploads", "versionId", "versioning", "versions",
        "website"};
    // Names match exactly and with case, so "uploadId" is found and "uploadid" is not.
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

std::string AWSSIG::canonical_amz_headers_v2(const RequestView& request) {
    // Sorted by lower-case name; several spellings of one name are joined
    // with "," in map order, as a server joins repeated header fields.
    std::map<std::string, std::string> amz;
    for (const auto& [name, value] : request.headers) {
        const std::string lname = lower(name);
        // Tests for the prefix at position 0 only. Headers outside "x-amz-" are left out here, and
        // string_to_sign_v2 picks up the few others that it signs.
        if (lname.rfind("x-amz-", 0) != 0) continue;
        auto [it, inserted] = amz.emplace(lname, trim(value));
        // emplace leaves an existing entry alone, so a second spelling is appended to it: values 1
        // and 2 give "1,2".
        if (!inserted) it->second += "," + trim(value);
    }
    std::string out;
    for (const auto& [name, value] : amz) out += name + ":" + value + "\n";
    return out;
}

// Builds the bucket, the path and the selected sub-resources in name order. For bucket b in the
// host, path "/k" and query "x=1&uploads" the result is "/b/k?uploads".
std::string AWSSIG::canonical_resource_v2(const RequestView& request) {
    const url parsed(request.url);
    std::string out;
    // Virtual-hosted addressing names the bucket in the host, the resource
    // names it in the path.
    const std::string bucket = virtual_host_bucket(parsed.host);
    if (!bucket.empty()) out += "/" + bucket;
    out += parsed.path.empty() ? "/" : parsed.path;
    // The first parameter kept is introduced by "?" and later ones by "&". The switch happens only
    // after a name passes the filter, so skipped parameters leave no stray separator.
    char separator = '?';
    for (const auto& [name, value] : all_query_parameters(request)) {
        if (!is_v2_subresource(name)) continue;
        out += separator;
        separator = '&';
        out += name;
        // Values are written decoded, not percent-encoded as in version 4. An empty value drops
        // the "=", so "uploads" and "uploads=" come out the same.
        if (!value.empty()) out += "=" + value;
    }
    return out;
}

// The order of the fields is fixed, and a missing MD5, type or date still leaves its empty line.
// Nothing is put between the x-amz headers and the resource, because each header line brings its
// own newline.
std::string AWSSIG::string_to_sign_v2(const RequestView& request) {
    const std::string* md5 = find_header(request.headers, "content-md5");
    std::string content_type = request.content_type;
    // The content type of the request itself wins; the header is consulted only when that is
    // empty.
    if (content_type.empty()) {
        const std::string* header = find_header(request.headers, "content-type");
        if (header) content_type = *header;
    }
    const std::string* date = find_header(request.headers, "date");
    return request.method + "\n" + (md5 ? trim(*md5) : std::string()) + "\n" + trim(content_type) + "\n" +
           (date ? trim(*date) : std::string()) + "\n" + canonical_amz_headers_v2(request) +
           canonical_resource_v2(request);
}

std::string AWSSIG::calculate_authorization_header_v2(const RequestView& request, const std::string& access_key_id,
                                                      const std::string& secret_access_key) {
    // Base64 is applied to the 20 raw bytes of the HMAC, giving 28 characters; encoding the hex
    // text would produce a different signature.
    const std::string raw = EncodeHMACSHA1(secret_access_key, string_to_sign_v2(request), false);
    const std::string signature =
        encode_base64(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<unsigned int>(raw.size()));
    return "AWS " + access_key_id + ":" + signature;
}

void AWSSIG::sign_v2(RequestView request, const std::string& access_key_id, const std::string& secret_access_key,
                     std::time_t now) {
    erase_header(request.headers, "authorization");
    // Dropping old spellings leaves a single date, and it has to be set before the signature is
    // calculated because string_to_sign_v2 reads it from the headers.
    erase_header(request.headers, "date");
    request.headers["Date"] = http_date(now);
    request.headers["Authorization"] = calculate_authorization_header_v2(request, access_key_id, secret_access_key);
}

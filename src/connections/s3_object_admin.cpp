// S3Connection object administration: signed and plain object URLs, restores
// of archived objects, object metadata, changing an object's encryption or
// storage class by copying it onto itself, and the KMS alias and key lists of
// the bucket's region.
#include <cctype>

#include <nlohmann/json.hpp>

#include "core/awssig.h"
#include "connections/s3_connection.h"
#include "connections/s3_xml.h"
#include "core/logging.h"
#include "core/utils.h"

// The engine's error objects of a failed change (s3_bucket_admin.cpp): the
// service's code and words, or the engine's own reason with an empty code.
namespace s3admin {
std::string refusal_object(const std::string& message);
std::string failure_object(const HTTPConnectionResponse& response);
} // namespace s3admin
using s3admin::failure_object;
using s3admin::refusal_object;

std::string S3Connection::signURL(std::string identifier, std::string expiration) {
    // Learn the bucket's region before addressing and signing, so that a
    // bucket in another region gets its regional host and its own region in
    // the signature.
    // When the location cannot be read, the URL is signed for the region it
    // is addressed to, not for a region that can never match.
    identifier = drive_path(identifier);
    const std::string bucket = bucket_request(identifier).container;
    const std::optional<std::string> location = bucket_location_(identifier);
    if (location && !S3Request::cached_region(endpoint, bucket)) S3Request::remember_region(endpoint, bucket, *location);
    const S3Request r = request_for(identifier);
    const std::string region = location.value_or(r.region_from_container(bucket));
    HTTPConnectionRequest request(r.url + quote_uri(r.key));
    request.method = "GET";
    const AwsKeys c = aws_keys();
    AWSSIG::presign_complete_request_v4(request, c.access_key_id, c.secret_access_key, "s3", region, expiration,
                                        c.session_token);
    std::string url = request.url;
    if (expiration == "0") return url;
    url += "?";
    bool first = true;
    for (const auto& [name, value] : request.query) {
        if (!first) url += "&";
        first = false;
        url += name;
        std::string escaped = URLEscapeString(request.curl, value);
        escaped = ReplaceString(escaped, "&", "%26");
        escaped = ReplaceString(escaped, "/", "%2F");
        if (!escaped.empty()) url += "=" + escaped;
    }
    return url;
}

std::string S3Connection::initiate_glacier_restore(std::string identifier, std::string tier, std::string) {
    return restore_(identifier, tier, 0);
}

std::string S3Connection::restore_(const std::string& identifier, const std::string& tier, int depth) {
    const S3Request r = request_for(drive_path(identifier));
    HTTPConnectionRequest request = object_request(r, "POST");
    request.query["restore"] = "";
    request.content_type = "application/xml";
    request.body = s3xml::restore_document(tier); // always 5 days
    HTTPConnectionResponse response = perform(std::move(request));
    if (response.success) return "initiated";
    if (response.status == 301 && follow_redirect(r, response, depth)) return restore_(identifier, tier, depth + 1);
    reload_credentials();
    return response.body;
}

std::string S3Connection::getObjectMetadata(std::string identifier) { return metadata_(identifier, 0); }

std::string S3Connection::metadata_(const std::string& identifier, int depth) {
    const S3Request r = request_for(drive_path(identifier));
    HTTPConnectionResponse response = perform(object_request(r, "HEAD"));
    if (response.success) {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [name, value] : response.headers) object[name] = value;
        // Header values are the peer's bytes, not necessarily UTF-8.
        return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (response.status == 301 && follow_redirect(r, response, depth)) return metadata_(identifier, depth + 1);
    reload_credentials();
    return "error";
}

namespace {

constexpr const char* kSSE = "x-amz-server-side-encryption";
constexpr const char* kSSEKey = "x-amz-server-side-encryption-aws-kms-key-id";
constexpr const char* kClass = "x-amz-storage-class";

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

std::string S3Connection::setObjectEncryption(std::string identifier, std::string type, std::string key_id) {
    // "None" asks for no encryption header at all: S3 knows no such value.
    std::map<std::string, std::string> change{{kSSE, type == "None" ? std::string() : type},
                                              {kSSEKey, type == "aws:kms" ? key_id : std::string()}};
    return copy_in_place_(identifier, change, 0);
}

std::string S3Connection::setObjectStorageClass(std::string identifier, std::string storage_class) {
    return copy_in_place_(identifier, {{kClass, storage_class}}, 0);
}

std::string S3Connection::copy_in_place_(const std::string& identifier,
                                         const std::map<std::string, std::string>& change, int depth) {
    const S3Request r = request_for(drive_path(identifier));
    if (r.key.empty()) {
        // A bucket is no object: the copy would be a request to create the bucket.
        KVLOG("http") << "Object settings asked for " << identifier << ", which names no object";
        return refusal_object("A bucket has no object settings: only an object's can be changed.");
    }
    // A copy starts afresh: the class becomes STANDARD, the encryption the
    // bucket's default and the ACL private unless the request says
    // otherwise. So everything the change leaves alone is read first and
    // written again: the metadata and settings by the copy, the ACL after it.
    const auto metadata = nlohmann::json::parse(metadata_(identifier, 0), nullptr, false);
    // The list as the service sent it, or its error document: a refusal
    // here is passed on in the service's words.
    const std::string acl_text = admin({"acl", "GET", false, true, kReplyBody, false}, identifier, "", 0);
    const auto acl = s3xml::parse_acl(acl_text);
    // The grants go with the copy itself; a private object needs none (and
    // a bucket without ACLs takes none).
    const auto grants = acl ? (s3xml::is_private_acl(*acl) ? std::map<std::string, std::string>()
                                                           : s3xml::acl_grant_headers(acl->grants))
                            : std::nullopt;
    if (!metadata.is_object() || !grants) {
        KVLOG("http") << "The settings of " << identifier << " could not be read or written again; it was not copied";
        if (metadata.is_object() && s3xml::is_error_document(acl_text)) return s3xml::error_object(acl_text);
        return refusal_object(!metadata.is_object() ? "The object's settings could not be read from the service."
                                                    : "The object's access control list could not be read from "
                                                      "the service, so the change would lose it.");
    }
    std::map<std::string, std::string> headers;  // lower-case names
    std::string content_type = "application/octet-stream";
    for (const auto& [name, value] : metadata.items()) {
        if (!value.is_string()) continue;
        const std::string n = lower(name);
        const std::string v = value.get<std::string>();
        if (n == "x-amz-server-side-encryption-customer-algorithm") {
            // The copy would need the customer's key, which the drive does not hold.
            KVLOG("http") << identifier << " is encrypted with a customer key; it was not copied";
            return refusal_object("The object is encrypted with a customer key, which the drive does not hold.");
        }
        if (n == "content-type") content_type = v;
        else if (n == kSSE || n == kSSEKey || n == kClass || n.rfind("x-amz-meta-", 0) == 0 || n == "cache-control" ||
                 n == "content-disposition" || n == "content-encoding" || n == "content-language" || n == "expires" ||
                 n == "x-amz-website-redirect-location")
            headers[n] = v;
    }
    for (const auto& [name, value] : change) {
        if (value.empty()) headers.erase(name);
        else headers[name] = value;
    }
    if (headers.count(kSSE) == 0 || headers[kSSE] != "aws:kms") headers.erase(kSSEKey);

    HTTPConnectionRequest request = object_request(r, "PUT");
    // Source and destination are the same object, root path included.
    request.headers["x-amz-copy-source"] = quote_uri("/" + r.container + r.key);
    // The metadata is written again as read, so a copy that changes nothing
    // else (no encryption asked for) is still a valid request.
    request.headers["x-amz-metadata-directive"] = "REPLACE";
    request.content_type = content_type;
    for (const auto& [name, value] : headers) request.headers[name] = value;
    for (const auto& [name, value] : *grants) request.headers[name] = value;
    HTTPConnectionResponse response = perform(std::move(request));
    if (response.success) {
        if (s3xml::is_error_document(response.body)) {
            KVLOG("http") << "Copy of " << identifier << " onto itself failed after status 200";
            return failure_object(response);
        }
        return response.body;
    }
    if (response.status == 301 && follow_redirect(r, response, depth)) {
        return copy_in_place_(identifier, change, depth + 1);
    }
    reload_credentials();
    return failure_object(response);
}

std::string S3Connection::setObjectACL(std::string identifier, const std::vector<s3xml::AclGrant>& grants) {
    const S3Request r = request_for(drive_path(identifier));
    if (r.key.empty()) return refusal_object("A bucket's access control list is not changed here: only an object's.");
    // As grant headers: the owner stays the object's, and S3 and its
    // stand-ins all read this form.
    const auto headers = s3xml::acl_grant_headers(grants);
    if (!headers) return refusal_object("The access control list names a grantee or permission S3 does not take.");
    if (headers->empty())
        return refusal_object("Every grant is None: an access control list needs at least one grant, or no one "
                              "could read or change the object.");
    return acl_put_(r, *headers, 0);
}

std::string S3Connection::acl_put_(const S3Request& r, const std::map<std::string, std::string>& headers, int depth) {
    HTTPConnectionRequest request = object_request(r, "PUT");
    request.query["acl"] = "";
    for (const auto& [name, value] : headers) request.headers[name] = value;
    HTTPConnectionResponse response = perform(std::move(request));
    if (response.success) return response.body;
    if (response.status == 301 && follow_redirect(r, response, depth)) return acl_put_(r, headers, depth + 1);
    reload_credentials();
    return failure_object(response);
}

std::string S3Connection::listKMS(std::string identifier) { return list_kms_(identifier, "TrentService.ListAliases"); }

std::string S3Connection::listKMSKeys(std::string identifier) { return list_kms_(identifier, "TrentService.ListKeys"); }

std::string S3Connection::list_kms_(const std::string& identifier, const char* target) {
    // The request is signed with the drive's keys: never sent to Amazon for
    // a drive of another service.
    if (!s3::is_amazon_endpoint(endpoint)) return "KMS keys are listed for drives on Amazon S3 only";
    const std::optional<std::string> location = bucket_location_(identifier);
    if (!location) return R"({error: "couldn't get bucket location"})";
    const std::string& region = *location;
    HTTPConnectionRequest request("https://kms." + region + "." + s3::kAmazonDomain + "/");
    request.method = "POST";
    request.headers["x-amz-bucket-region"] = region;
    request.headers["X-Amz-Target"] = target;
    request.content_type = "application/x-amz-json-1.1";
    request.body = "{}";
    HTTPConnectionResponse response = perform(std::move(request));
    return response.success ? response.body : R"({status: "error"})";
}

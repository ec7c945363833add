// S3Connection bucket administration: ACL, policy, CORS, replication,
// lifecycle, versioning, acceleration, default encryption, logging, bucket
// creation and location. The reply texts are relayed unchanged to the
// application's settings panes, so each one is part of the protocol. A
// setter that fails answers the error object {"code","message","status":
// "error"} with the service's words, never a bare "error".
#include "connections/s3_connection.h"
#include "connections/s3_xml.h"

#include <nlohmann/json.hpp>
#include "core/digests.h"
#include "core/logging.h"
#include "core/utils.h"

namespace {

const char* const kCreateSuccess = R"({"status":"success"})";
const char* const kCreateError = R"({"status":"error"})";

std::string content_md5(const std::string& body) {
    MD5 md5;
    md5.add(body.data(), body.size());
    unsigned char digest[MD5::HashBytes];
    md5.getHash(digest);
    return encode_base64(digest, MD5::HashBytes);
}

} // namespace

namespace s3admin {

std::string refusal_object(const std::string& message) {
    return nlohmann::json{{"code", ""}, {"message", message}, {"status", "error"}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string failure_object(const HTTPConnectionResponse& response) {
    if (s3xml::is_error_document(response.body)) return s3xml::error_object(response.body);
    if (!response.transport_error.empty())
        return refusal_object("The service could not be reached: " + response.transport_error);
    return refusal_object("The service answered with HTTP status " + std::to_string(response.status) + ".");
}

} // namespace s3admin

using s3admin::failure_object;

std::string S3Connection::admin(const AdminCall& call, const std::string& identifier, const std::string& body,
                                int depth) {
    // A bucket-level call addresses the bucket even when the identifier names
    // an object inside it, whatever the drive's root path.
    const S3Request r = call.target_bucket ? bucket_request(identifier) : request_for(drive_path(identifier));
    HTTPConnectionRequest request = object_request(r, call.method);
    request.query[call.subresource] = "";
    request.body = body;
    // A body without a type of its own would go out as a form.
    if (!body.empty()) request.content_type = body[0] == '<' ? "application/xml" : "application/json";
    if (call.content_md5) request.headers["Content-MD5"] = content_md5(body);
    HTTPConnectionResponse response = perform(std::move(request));
    if (response.success) return response.body;
    if (response.status == 301 && follow_redirect(r, response, depth)) return admin(call, identifier, body, depth + 1);
    if (call.reload_on_fail) reload_credentials();
    switch (call.failure_reply) {
    case kReplyBody:
        return response.body;
    case kReplyErrorObject:
        return failure_object(response);
    default:
        return "error";
    }
}

std::string S3Connection::getACL(std::string identifier) {
    return admin({"acl", "GET", false, true, kReplyError, false}, identifier, "", 0);
}

std::string S3Connection::getBucketPolicy(std::string identifier) {
    return admin({"policy", "GET", true, true, kReplyBody, false}, identifier, "", 0);
}

std::string S3Connection::setBucketPolicy(std::string identifier, std::string policy) {
    return admin({"policy", "PUT", true, true, kReplyErrorObject, false}, identifier, policy, 0);
}

std::string S3Connection::getBucketCORS(std::string identifier) {
    return admin({"cors", "GET", true, true, kReplyBody, false}, identifier, "", 0);
}

std::string S3Connection::setBucketCORS(std::string identifier, std::string cors) {
    return admin({"cors", "PUT", true, true, kReplyErrorObject, true}, identifier, cors, 0);
}

std::string S3Connection::getBucketReplication(std::string identifier) {
    return admin({"replication", "GET", true, true, kReplyBody, false}, identifier, "", 0);
}

std::string S3Connection::setBucketReplication(std::string identifier, std::string replication) {
    return admin({"replication", "PUT", true, true, kReplyErrorObject, false}, identifier, replication, 0);
}

std::string S3Connection::getBucketLifecycle(std::string identifier) {
    return admin({"lifecycle", "GET", true, true, kReplyBody, false}, identifier, "", 0);
}

std::string S3Connection::setBucketLifecycle(std::string identifier, std::string lifecycle) {
    return admin({"lifecycle", "PUT", true, true, kReplyErrorObject, true}, identifier, lifecycle, 0);
}

std::string S3Connection::getBucketVersioning(std::string identifier) {
    return admin({"versioning", "GET", true, false, kReplyBody, false}, identifier, "", 0);
}

std::string S3Connection::setBucketVersioning(std::string identifier, bool enable) {
    return admin({"versioning", "PUT", true, true, kReplyErrorObject, false}, identifier,
                 s3xml::versioning_document(enable), 0);
}

std::string S3Connection::getBucketAcceleration(std::string identifier) {
    return admin({"accelerate", "GET", true, true, kReplyError, false}, identifier, "", 0);
}

std::string S3Connection::setBucketAcceleration(std::string identifier, bool enable) {
    return admin({"accelerate", "PUT", true, true, kReplyErrorObject, false}, identifier,
                 s3xml::acceleration_document(enable), 0);
}

std::string S3Connection::getBucketLogging(std::string identifier) {
    return admin({"logging", "GET", true, true, kReplyError, false}, identifier, "", 0);
}

std::string S3Connection::getBucketEncryption(std::string identifier) { return getBucketEncryption_(identifier, 0); }

std::string S3Connection::getBucketEncryption_(const std::string& identifier, int depth) {
    const S3Request r = bucket_request(identifier);
    HTTPConnectionRequest request = object_request(r, "GET");
    request.query["encryption"] = "";
    HTTPConnectionResponse response = perform(std::move(request));
    if (response.success) return response.body;
    if (response.status == 301 && follow_redirect(r, response, depth)) {
        return getBucketEncryption_(identifier, depth + 1);
    }
    if (response.status == 404) return response.body; // no default encryption: the service's document
    reload_credentials();
    return "error";
}

std::string S3Connection::setBucketEncryption(std::string identifier, std::string type, std::string key_id) {
    if (type == "NONE") return admin({"encryption", "DELETE", true, false, kReplyErrorObject, false}, identifier, "", 0);
    std::string body;
    if (type == "AES256") {
        body = s3xml::encryption_document_aes256();
    } else if (type == "aws:kms") {
        body = s3xml::encryption_document_kms(key_id);
    }
    return admin({"encryption", "PUT", true, false, kReplyErrorObject, false}, identifier, body, 0);
}

std::string S3Connection::createBucket(std::string name, std::string region) {
    // A name with a leading "/" is an item's identifier ("/bucket" or
    // "/bucket/key"): the bucket is its first component. Any other name is
    // the bucket's whole name. It goes into the request's host or path as it
    // is: only a valid bucket name is sent, so "x@host/" or "x?acl" cannot
    // send the signed request to another host or resource.
    if (!name.empty() && name.front() == '/') name = S3Request::container_from_path(name);
    if (const std::string problem = s3::bucket_name_problem(name); !problem.empty()) {
        KVLOG("http") << "createBucket refused an invalid bucket name";
        return nlohmann::json{{"status", "error"}, {"message", problem}}.dump();
    }
    if (!s3::is_valid_region(region)) {
        KVLOG("http") << "createBucket refused an invalid region";
        return nlohmann::json{{"status", "error"}, {"message", "The region is not a region code."}}.dump();
    }
    S3Request r(endpoint, "", "/" + name);
    r.region = region;
    std::string url = r.url;
    if (url.find(s3::kAmazonServiceHost) != std::string::npos) {
        url = "https://" + name + ".s3." + region + "." + s3::kAmazonDomain;
    }
    HTTPConnectionRequest request(url);
    request.method = "PUT";
    if (r.needs_region_header()) request.headers["x-amz-bucket-region"] = region;
    request.content_type = "application/octet-stream";
    request.body = s3xml::create_bucket_document(region);
    HTTPConnectionResponse response = perform(std::move(request));
    if (response.success) return kCreateSuccess;
    // The service's own words when it sent an error document.
    if (s3xml::is_error_document(response.body)) return s3xml::error_object(response.body);
    return kCreateError;
}

std::string S3Connection::getBucketLocation(std::string identifier) {
    return bucket_location_(identifier).value_or("error");
}

std::optional<std::string> S3Connection::bucket_location_(std::string identifier) {
    if (!mountpoint.empty()) identifier = mountpoint;
    const std::string bucket = S3Request::container_from_path(drive_path(identifier));
    if (auto cached = S3Request::cached_region(endpoint, bucket)) return cached;
    // The location of the bucket itself, whatever path inside it was named.
    const S3Request r(endpoint, "", "/" + bucket);
    HTTPConnectionRequest request(r.url + quote_uri(r.key));
    request.query["location"] = "";
    HTTPConnectionResponse response = perform(std::move(request));
    if (!response.success) return std::nullopt;
    std::optional<std::string> region = s3xml::parse_location(response.body);
    // The answer becomes part of host names: anything but a plain region code is refused.
    if (!region || !s3::is_valid_region(*region)) {
        KVLOG("http") << "Unusable location reply for bucket " << bucket;
        return std::nullopt;
    }
    return region;
}

// S3Connection object administration: signed and plain object URLs, restores
// of archived objects, object metadata, changing an object's encryption or
// storage class by copying it onto itself, and the KMS alias and key lists of
// the bucket's region.
#include <nlohmann/json.hpp>

#include "core/awssig.h"
#include "connections/s3_connection.h"
#include "connections/s3_xml.h"
#include "core/logging.h"
#include "core/utils.h"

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

std::string S3Connection::setObjectEncryption(std::string identifier, std::string type, std::string key_id) {
    std::map<std::string, std::string> headers{{"x-amz-server-side-encryption", type}};
    if (!key_id.empty()) headers["x-amz-server-side-encryption-aws-kms-key-id"] = key_id;
    return copy_in_place_(identifier, headers, 0);
}

std::string S3Connection::setObjectStorageClass(std::string identifier, std::string storage_class) {
    return copy_in_place_(identifier, {{"x-amz-storage-class", storage_class}}, 0);
}

std::string S3Connection::copy_in_place_(const std::string& identifier,
                                         const std::map<std::string, std::string>& headers, int depth) {
    const S3Request r = request_for(drive_path(identifier));
    if (r.key.empty()) {
        // A bucket is no object: the copy would be a request to create the bucket.
        KVLOG("http") << "Object settings asked for " << identifier << ", which names no object";
        return "error";
    }
    HTTPConnectionRequest request = object_request(r, "PUT");
    // Source and destination are the same object, root path included.
    request.headers["x-amz-copy-source"] = quote_uri("/" + r.container + r.key);
    request.content_type = "application/octet-stream";
    for (const auto& [name, value] : headers) request.headers[name] = value;
    HTTPConnectionResponse response = perform(std::move(request));
    if (response.success) {
        if (!s3xml::is_error_document(response.body)) return response.body;
        KVLOG("http") << "Copy of " << identifier << " onto itself failed after status 200";
        return "error";
    }
    if (response.status == 301 && follow_redirect(r, response, depth)) {
        return copy_in_place_(identifier, headers, depth + 1);
    }
    reload_credentials();
    return "error";
}

std::string S3Connection::listKMS(std::string identifier) { return list_kms_(identifier, "TrentService.ListAliases"); }

std::string S3Connection::listKMSKeys(std::string identifier) { return list_kms_(identifier, "TrentService.ListKeys"); }

std::string S3Connection::list_kms_(const std::string& identifier, const char* target) {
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

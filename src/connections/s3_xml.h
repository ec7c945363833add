// Reading the XML replies of the S3 API (listings, upload ids, locations,
// error documents) and writing the XML documents the S3 backend sends
// (bucket settings, bucket creation, multipart completion, restores).
//
// Readers never throw: a reply that is not the expected document is reported
// through the `ok` flag / std::optional with a short reason, so a listing that
// cannot be read is an error and not an empty or shortened folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace s3xml {

inline constexpr const char* kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

struct ListedObject {
    std::string key;
    std::string last_modified;
    std::string size;
    std::string storage_class;
    // The object's entity tag as listed (quotes kept): a new one means new bytes.
    std::string etag;
};

// One page of ListObjects (version 1).
struct ListPage {
    bool ok = false;
    std::string error;                 // why the page could not be read
    std::vector<ListedObject> contents; // in document order
    std::vector<std::string> prefixes;  // CommonPrefixes/Prefix, in document order
    bool truncated = false;
    std::optional<std::string> next_marker;
};
ListPage parse_list_page(const std::string& body);

// One listed object as views into the reply (or into the reader's own
// buffer where the text held entities); good only during the call.
struct ListedObjectView {
    std::string_view key;
    std::string_view last_modified;
    std::string_view size;
    std::string_view storage_class;
    std::string_view etag;
};
// A ListObjects page read in one pass without a document tree: each
// Contents element goes to `object` as it is read, in document order; the
// result carries everything else (its `contents` stay empty). The whole
// reply is checked all the same: when `ok` is false some objects may have
// been handed already and the caller drops them with the page.
ListPage scan_list_page(std::string_view body, const std::function<void(const ListedObjectView&)>& object);
// The marker of the page after `body` as a glance at its text finds it,
// before the page is read: the NextMarker when there is one, else the last
// listed key; nothing when the page says it is the last, names neither, or
// the marker holds an entity (the full reading is needed then). It may be
// wrong for a malformed page; the caller checks it against the full reading.
std::optional<std::string> glance_next_marker(std::string_view body);
// A listed time in seconds since the epoch. The form every S3 store lists,
// "2021-03-04T05:06:07.000Z" (fraction optional), is read without a copy;
// any other form goes through the general ISO 8601 reader; "" gives 0.
int64_t listed_time(std::string_view text);

struct Bucket {
    std::string name;
    std::string creation_date;
};
struct BucketList {
    bool ok = false;
    std::string error;
    std::vector<Bucket> buckets;
};
BucketList parse_bucket_list(const std::string& body);

struct Version {
    std::string key;
    std::string version_id;
    std::string last_modified;
    std::string size;
};
// ListVersionsResult/Version elements; delete markers add nothing. Anything
// unreadable gives no versions.
std::vector<Version> parse_versions(const std::string& body);

// InitiateMultipartUploadResult/UploadId, when present and not empty.
std::optional<std::string> parse_upload_id(const std::string& body);

// True when the body is an S3 error document (root element "Error"). S3 can
// answer a copy or a multipart completion with status 200 and such a body.
bool is_error_document(const std::string& body);

// LocationConstraint text; "us-east-1" when the element is missing or empty.
// nullopt when the body is not XML at all.
std::optional<std::string> parse_location(const std::string& body);

// The error object {"code":...,"message":...,"status":"error"} from an S3
// error document; missing elements (or a body that is not XML) give "".
std::string error_object(const std::string& body);

// Storage-class codes of folder listings (0 standard ... 5 deep archive) and
// the code set of search results (GLACIER 1, DEEP_ARCHIVE 2, else 0).
int32_t storage_class_code(std::string_view storage_class);
int32_t search_storage_code(const std::string& storage_class);

// ---- documents sent ----
std::string versioning_document(bool enable);
std::string acceleration_document(bool enable);
std::string encryption_document_aes256();
// Default encryption with a KMS key ("aws:kms"); without a key id the
// service's own KMS key is used.
std::string encryption_document_kms(const std::string& key_id);
std::string create_bucket_document(const std::string& region);
// One element per line, each line ending in a line feed; no declaration.
std::string complete_multipart_document(const std::vector<std::string>& etags);
// The restore body for "expedited", "bulk" or "standard"; "" for any other tier.
std::string restore_document(const std::string& tier);

// One grant of an access control list: the grantee's type
// ("CanonicalUser", "Group" or "AmazonCustomerByEmail"), its ID, URI or
// address, and the permission.
struct AclGrant {
    std::string type;
    std::string grantee;
    std::string permission;
    bool operator==(const AclGrant&) const = default;
};
struct Acl {
    std::string owner_id;
    std::vector<AclGrant> grants;  // in document order
};
// An AccessControlPolicy document; none without Owner/ID or for a body that
// is no such document. Grantees of another kind are left out.
std::optional<Acl> parse_acl(const std::string& body);
// The request headers that grant `grants` ("x-amz-grant-read" and the like,
// each with its grantees as id="..", uri="..", emailAddress=".."). None when
// a grant cannot be written so: an unknown type or permission, or a grantee
// with a quote, comma or line break.
std::optional<std::map<std::string, std::string>> acl_grant_headers(const std::vector<AclGrant>& grants);
// True when the grants are those of a private object: the owner's
// FULL_CONTROL alone (what a copy or an upload gets without grant headers).
bool is_private_acl(const Acl& acl);

} // namespace s3xml

// S3 XML replies read with tinyxml2 (listing pages: s3_list_scan.cpp) and the
// XML documents the backend sends.
#include "connections/s3_xml.h"

#include <nlohmann/json.hpp>
#include <tinyxml2.h>

namespace s3xml {
namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// A null parent, a missing child and a child without text all give "", so callers can chain
// lookups without checks but cannot tell these cases apart. The text is copied out of the
// document, so it may outlive it.
std::string text_of(const XMLElement* parent, const char* name) {
    if (!parent) return "";
    const XMLElement* e = parent->FirstChildElement(name);
    if (!e || !e->GetText()) return "";
    return e->GetText();
}

// Parses body; returns the root element when it has the expected name.
const XMLElement* root_named(XMLDocument& doc, const std::string& body, const char* name, std::string& error) {
    // The returned element belongs to doc, which is why the caller passes the document in and must
    // keep it alive while using the pointer. On success, error is left untouched.
    if (body.empty()) {
        error = "empty reply";
        return nullptr;
    }
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) {
        error = std::string("reply is not well-formed XML: ") + doc.ErrorName();
        return nullptr;
    }
    const XMLElement* root = doc.RootElement();
    // A document can parse without holding any element, for instance a lone comment, so the root
    // is tested before its name is read. Only the name counts; the namespace is not compared.
    if (!root || std::string(root->Name()) != name) {
        error = std::string("reply is not a ") + name + " document";
        return nullptr;
    }
    return root;
}

// Writes the start tag only; each caller appends the matching end tag itself. The name goes in
// unescaped, so it has to be a valid element name.
std::string open_root(const char* name) { return std::string("<") + name + " xmlns=\"" + kNamespace + "\">"; }

} // namespace

ListPage parse_list_page(const std::string& body) {
    std::vector<ListedObject> contents;
    ListPage page = scan_list_page(body, [&contents](const ListedObjectView& o) {
        // The views die when this call returns, so each field is copied into a string of its own.
        // The values must follow the declaration order of ListedObject: all five are strings, and
        // a swapped pair would still compile.
        contents.push_back({std::string(o.key), std::string(o.last_modified), std::string(o.size),
                            std::string(o.storage_class), std::string(o.etag)});
    });
    // A fault late in the page can follow objects already collected; they are moved in only for a
    // fully read page, so a failed one shows no partial contents.
    if (page.ok) page.contents = std::move(contents);
    return page;
}

BucketList parse_bucket_list(const std::string& body) {
    BucketList list;
    XMLDocument doc;
    // On failure root_named fills list.error and ok keeps its default of false.
    const XMLElement* root = root_named(doc, body, "ListAllMyBucketsResult", list.error);
    if (!root) return list;
    // A reply with the right root but no Buckets element still counts as read: the result is ok
    // with an empty list, unlike a reply that failed to parse.
    if (const XMLElement* buckets = root->FirstChildElement("Buckets")) {
        for (const XMLElement* b = buckets->FirstChildElement("Bucket"); b; b = b->NextSiblingElement("Bucket")) {
            list.buckets.push_back({text_of(b, "Name"), text_of(b, "CreationDate")});
        }
    }
    list.ok = true;
    return list;
}

std::vector<Version> parse_versions(const std::string& body) {
    std::vector<Version> versions;
    XMLDocument doc;
    std::string error;
    const XMLElement* root = root_named(doc, body, "ListVersionsResult", error);
    if (!root) return versions;
    // The walk visits only direct children named Version, in document order, which is how
    // DeleteMarker siblings drop out.
    for (const XMLElement* v = root->FirstChildElement("Version"); v; v = v->NextSiblingElement("Version")) {
        versions.push_back({text_of(v, "Key"), text_of(v, "VersionId"), text_of(v, "LastModified"), text_of(v, "Size")});
    }
    return versions;
}

std::optional<std::string> parse_upload_id(const std::string& body) {
    XMLDocument doc;
    std::string error;
    const XMLElement* root = root_named(doc, body, "InitiateMultipartUploadResult", error);
    // A null root is passed on deliberately: text_of turns it into "", so a bad reply, a missing
    // UploadId and an empty one all end in the nullopt below.
    const std::string id = text_of(root, "UploadId");
    if (id.empty()) return std::nullopt;
    return id;
}

bool is_error_document(const std::string& body) {
    XMLDocument doc;
    std::string error;
    return root_named(doc, body, "Error", error) != nullptr;
}

std::optional<std::string> parse_location(const std::string& body) {
    XMLDocument doc;
    // An empty body also fails here, since tinyxml2 reports it as an empty document.
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) return std::nullopt;
    const XMLElement* root = doc.RootElement();
    // S3 describes a us-east-1 bucket with an empty LocationConstraint, for which GetText gives
    // null. A reply holding eu-west-1 passes this test and returns that text.
    if (!root || std::string(root->Name()) != "LocationConstraint" || !root->GetText()) return std::string("us-east-1");
    const std::string region = root->GetText();
    return region.empty() ? std::string("us-east-1") : region;
}

std::string error_object(const std::string& body) {
    std::string code, message;
    XMLDocument doc;
    // Code and message stay "" unless the body parses and its root is Error, so the caller gets
    // all three fields whatever came in.
    if (!body.empty() && doc.Parse(body.data(), body.size()) == tinyxml2::XML_SUCCESS) {
        const XMLElement* root = doc.RootElement();
        if (root && std::string(root->Name()) == "Error") {
            code = text_of(root, "Code");
            message = text_of(root, "Message");
        }
    }
    nlohmann::json j = {{"code", code}, {"message", message}, {"status", "error"}};
    // The peer's text need not be UTF-8.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int32_t storage_class_code(std::string_view c) {
    if (c == "STANDARD_IA") return 1;
    if (c == "INTELLIGENT_TIERING") return 2;
    if (c == "ONEZONE_IA") return 3;
    if (c == "GLACIER") return 4;
    if (c == "DEEP_ARCHIVE") return 5;
    return 0; // STANDARD, REDUCED_REDUNDANCY (a standard-access class) and anything else
}

// These numbers are not interchangeable with those of storage_class_code: GLACIER is 4 there and 1
// here, DEEP_ARCHIVE 5 there and 2 here.
int32_t search_storage_code(const std::string& c) {
    if (c == "GLACIER") return 1;
    if (c == "DEEP_ARCHIVE") return 2;
    return 0;
}

// Turning versioning off sends Suspended, because S3 has no way back to a bucket that was never
// versioned.
std::string versioning_document(bool enable) {
    return open_root("VersioningConfiguration") + (enable ? "<Status>Enabled</Status>" : "<Status>Suspended</Status>") +
           "</VersioningConfiguration>";
}

std::string acceleration_document(bool enable) {
    return open_root("AccelerateConfiguration") + " " +
           (enable ? "<Status>Enabled</Status>" : "<Status>Suspended</Status>") + "</AccelerateConfiguration>";
}

std::string encryption_document_aes256() {
    return open_root("ServerSideEncryptionConfiguration") +
           "<Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>AES256</SSEAlgorithm>"
           "</ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>";
}

// Built as a tree rather than by joining strings, so the printer escapes the key id: an & in it is
// written as &amp;.
std::string encryption_document_kms(const std::string& key_id) {
    XMLDocument doc;
    XMLElement* root = doc.NewElement("ServerSideEncryptionConfiguration");
    root->SetAttribute("xmlns", kNamespace);
    doc.InsertEndChild(root);
    // Each InsertNewChildElement returns the child it made, so by_default is the innermost
    // element, and the algorithm and key id become siblings inside it.
    XMLElement* by_default = root->InsertNewChildElement("Rule")->InsertNewChildElement("ApplyServerSideEncryptionByDefault");
    by_default->InsertNewChildElement("SSEAlgorithm")->SetText("aws:kms");
    if (!key_id.empty()) by_default->InsertNewChildElement("KMSMasterKeyID")->SetText(key_id.c_str());
    // Without a file the printer writes to memory, and true selects compact output with no line
    // breaks or indentation.
    tinyxml2::XMLPrinter printer(nullptr, true);
    doc.Print(&printer);
    // CStr points into the printer's buffer; the conversion to std::string copies it before the
    // printer is destroyed.
    return printer.CStr();
}

std::string create_bucket_document(const std::string& region) {
    // us-east-1 is the default location; S3 refuses it as an explicit constraint.
    if (region.empty() || region == "us-east-1") return "";
    return open_root("CreateBucketConfiguration") + "<LocationConstraint>" + region +
           "</LocationConstraint></CreateBucketConfiguration>";
}

// Part numbers come from positions, so etags must be in part order without gaps: the first entry
// becomes part 1, the second part 2. Each tag is written exactly as given, including any quotes.
std::string complete_multipart_document(const std::vector<std::string>& etags) {
    std::string body = "<CompleteMultipartUpload>\n";
    for (size_t i = 0; i < etags.size(); ++i) {
        body += "<Part>\n";
        body += "<PartNumber>" + std::to_string(i + 1) + "</PartNumber>\n";
        body += "<ETag>" + etags[i] + "</ETag>\n";
        body += "</Part>\n";
    }
    body += "</CompleteMultipartUpload>\n";
    return body;
}

std::string restore_document(const std::string& tier) {
    std::string name;
    // Matching is exact and in lower case, while the document needs the capitalised form: "bulk"
    // is sent as Bulk, but "Bulk" gives "".
    if (tier == "expedited") name = "Expedited";
    else if (tier == "bulk") name = "Bulk";
    else if (tier == "standard") name = "Standard";
    else return "";
    // Days is how long S3 keeps the restored copy available, here five days for every tier.
    return "<RestoreRequest><Days>5</Days><GlacierJobParameters><Tier>" + name +
           "</Tier></GlacierJobParameters></RestoreRequest>";
}

std::optional<Acl> parse_acl(const std::string& body) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) return std::nullopt;
    const auto* root = doc.RootElement();
    if (!root || std::string(root->Name()) != "AccessControlPolicy") return std::nullopt;
    // Unlike text_of, this keeps a missing element (nullopt) apart from an empty one (""). The
    // owner check and the choice of grantee type below depend on that difference.
    auto text = [](const tinyxml2::XMLElement* parent, const char* name) -> std::optional<std::string> {
        const auto* e = parent ? parent->FirstChildElement(name) : nullptr;
        if (!e) return std::nullopt;
        return std::string(e->GetText() ? e->GetText() : "");
    };
    Acl acl;
    auto owner = text(root->FirstChildElement("Owner"), "ID");
    if (!owner) return std::nullopt;
    acl.owner_id = *owner;
    const auto* list = root->FirstChildElement("AccessControlList");
    // Without an AccessControlList the loop does not run, and the result is an Acl with an owner
    // and no grants.
    for (const auto* g = list ? list->FirstChildElement("Grant") : nullptr; g; g = g->NextSiblingElement("Grant")) {
        const auto* grantee = g->FirstChildElement("Grantee");
        const auto permission = text(g, "Permission");
        if (!grantee || !permission) continue;
        // The type follows from which child the grantee has, tried in the order ID, URI,
        // EmailAddress; its type attribute is not read. A grantee with only a URI becomes a Group.
        if (auto id = text(grantee, "ID")) acl.grants.push_back({"CanonicalUser", *id, *permission});
        else if (auto uri = text(grantee, "URI")) acl.grants.push_back({"Group", *uri, *permission});
        else if (auto mail = text(grantee, "EmailAddress")) acl.grants.push_back({"AmazonCustomerByEmail", *mail, *permission});
    }
    return acl;
}

std::optional<std::map<std::string, std::string>> acl_grant_headers(const std::vector<AclGrant>& grants) {
    static const std::map<std::string, std::string> kHeaders = {
        {"READ", "x-amz-grant-read"},         {"WRITE", "x-amz-grant-write"},
        {"READ_ACP", "x-amz-grant-read-acp"}, {"WRITE_ACP", "x-amz-grant-write-acp"},
        {"FULL_CONTROL", "x-amz-grant-full-control"},
    };
    std::map<std::string, std::string> out;
    for (const AclGrant& g : grants) {
        auto header = kHeaders.find(g.permission);
        const char* key = g.type == "CanonicalUser"           ? "id"
                          : g.type == "Group"                 ? "uri"
                          : g.type == "AmazonCustomerByEmail" ? "emailAddress"
                                                              : nullptr;
        // One grant that cannot be written voids the whole result, so the caller never gets
        // headers that silently lack a grant. An empty list is different: it gives an empty map.
        if (header == kHeaders.end() || !key || g.grantee.empty() ||
            g.grantee.find_first_of("\",\r\n") != std::string::npos)
            return std::nullopt;
        std::string& value = out[header->second];
        // Grants sharing a permission are joined in one header: READ for ids a and b gives
        // x-amz-grant-read the value id="a", id="b".
        value += (value.empty() ? "" : ", ") + std::string(key) + "=\"" + g.grantee + "\"";
    }
    return out;
}

bool is_private_acl(const Acl& acl) {
    // The size test comes first because it guards grants[0]. An empty list is not private, nor is
    // the owner's FULL_CONTROL with a second grant beside it.
    return acl.grants.size() == 1 &&
           acl.grants[0] == AclGrant{"CanonicalUser", acl.owner_id, "FULL_CONTROL"};
}

} // namespace s3xml

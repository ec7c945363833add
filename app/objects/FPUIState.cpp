// The object action state and the readers of the engine's answers that the
// object views share: signature redaction, KMS key ids and access control
// documents (read with tinyxml2, without DTDs, capped in size) and the grant
// list an Apply sends.
#include <cctype>
#include <set>
#include <string_view>
#include <utility>

#include <tinyxml2.h>

#include "app/objects/FPUIViews.h"

namespace orbisk::app {

FPState::FPState(ModalMode modalMode, std::string domainId)
    : mode(*this, modalMode), domain(*this, std::move(domainId)) {}

// The other constructor runs first, so the identifier is assigned to a state whose fields all
// exist.
FPState::FPState(ModalMode modalMode, std::string identifier, std::string domainId)
    : FPState(modalMode, std::move(domainId)) {
    identifierName = std::move(identifier);
}

// Replaces the value of each signature parameter and keeps the rest: "X-Amz-Signature=ab12&x=1"
// becomes "X-Amz-Signature=REDACTED&x=1". sendNewest passes answers through it before it logs
// them.
std::string redactSignatures(const std::string& text) {
    static const std::string kParameter = "X-Amz-Signature=";
    std::string out;
    std::size_t from = 0;
    for (;;) {
        // Parameter names are case-insensitive to a reader; match any case.
        std::size_t at = std::string::npos;
        // The bound is written as a sum because text.size() - kParameter.size() would wrap around
        // for a text shorter than the parameter.
        for (std::size_t i = from; i + kParameter.size() <= text.size(); ++i) {
            bool same = true;
            for (std::size_t j = 0; j < kParameter.size() && same; ++j)
                same = std::tolower(static_cast<unsigned char>(text[i + j])) ==
                       std::tolower(static_cast<unsigned char>(kParameter[j]));
            if (same) {
                at = i;
                break;
            }
        }
        if (at == std::string::npos) break;
        // Copies the parameter name from the text itself, so its original spelling and case
        // survive.
        out.append(text, from, at + kParameter.size() - from);
        // The value runs to the next separator, quote, blank or angle bracket, or to the end of
        // the text. A URL inside JSON or XML therefore keeps what surrounds it.
        std::size_t end = at + kParameter.size();
        while (end < text.size() && std::string_view("&\"' \n\r\t<>").find(text[end]) == std::string_view::npos) ++end;
        out += "REDACTED";
        // The search goes on behind the value just skipped, so every pass moves forward and the
        // loop ends.
        from = end;
    }
    out.append(text, from, std::string::npos);
    return out;
}

// Takes the part between the first and second slash: "arn:aws:kms:region:account:key/abcd" gives
// "abcd". A value without a slash is taken to be a bare id and returned unchanged.
std::string keyIdOf(const std::string& value) {
    const std::size_t slash = value.find('/');
    if (slash == std::string::npos) return value;
    const std::size_t next = value.find('/', slash + 1);
    return value.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
}

namespace {

// These URIs are compared exactly, and the first two also serve as the ids of the rows that
// parseACL adds.
constexpr const char* kAllUsers = "http://acs.amazonaws.com/groups/global/AllUsers";
constexpr const char* kAuthenticatedUsers = "http://acs.amazonaws.com/groups/global/AuthenticatedUsers";
constexpr const char* kLogDelivery = "http://acs.amazonaws.com/groups/s3/LogDelivery";

// A missing element and one without text both give an empty string; has() tells them apart where
// the difference matters.
std::string textOf(const tinyxml2::XMLElement* parent, const char* name) {
    const auto* e = parent ? parent->FirstChildElement(name) : nullptr;
    return e && e->GetText() ? e->GetText() : "";
}
bool has(const tinyxml2::XMLElement* parent, const char* name) {
    return parent && parent->FirstChildElement(name) != nullptr;
}

// A group that is not one of the three is shown by its URI.
std::string groupName(const std::string& uri) {
    if (uri == kAllUsers) return "All Users";
    if (uri == kAuthenticatedUsers) return "Authenticated Users";
    if (uri == kLogDelivery) return "Log Delivery";
    return uri;
}

} // namespace

// Turns the policy document into an owner and one row per usable grant. It gives nothing for an
// oversized, unparsable or wrongly rooted document or one without an owner ID; a missing grant
// list is accepted.
std::optional<ParsedACL> parseACL(const std::string& xml) {
    if (xml.size() > kMaxACLDocument) return std::nullopt;
    // No document type: no entity of it is ever expanded.
    if (xml.find("<!DOCTYPE") != std::string::npos || xml.find("<!ENTITY") != std::string::npos) return std::nullopt;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return std::nullopt;
    const auto* root = doc.RootElement();
    if (!root || std::string_view(root->Name()) != "AccessControlPolicy") return std::nullopt;
    const auto* ownerElement = root->FirstChildElement("Owner");
    if (!has(ownerElement, "ID")) return std::nullopt;
    ParsedACL out;
    out.owner.ID = textOf(ownerElement, "ID");
    // With no name given the ID stands in for it. The access control view relies on this equality
    // to leave DisplayName out when it sends the owner back.
    out.owner.displayName = has(ownerElement, "DisplayName") ? textOf(ownerElement, "DisplayName") : out.owner.ID;
    bool allUsers = false, authenticated = false;
    const auto* list = root->FirstChildElement("AccessControlList");
    for (const auto* g = list ? list->FirstChildElement("Grant") : nullptr; g; g = g->NextSiblingElement("Grant")) {
        if (!has(g, "Permission")) continue;
        const std::string permission = textOf(g, "Permission");
        const auto* grantee = g->FirstChildElement("Grantee");
        if (!grantee) continue;
        S3User user;
        if (has(grantee, "ID")) {
            user.ID = textOf(grantee, "ID");
            user.displayName = has(grantee, "DisplayName") ? textOf(grantee, "DisplayName") : user.ID;
            // The suffix is for display only: granteeOf works from the ID, so it is not sent.
            if (user.ID == out.owner.ID) user.displayName += " (owner)";
        } else if (has(grantee, "URI")) {
            user.ID = textOf(grantee, "URI");
            user.displayName = groupName(user.ID);
            allUsers = allUsers || user.ID == kAllUsers;
            authenticated = authenticated || user.ID == kAuthenticatedUsers;
        } else if (has(grantee, "EmailAddress")) {
            user.ID = textOf(grantee, "EmailAddress");
            user.displayName = user.ID;
        } else {
            continue;  // names nobody
        }
        // Catches an ID, URI or address element that is present but has no text.
        if (user.ID.empty()) continue;
        out.grants.push_back({permission, user});
    }
    // Both groups get a row even without a grant, so that a permission can be chosen for them.
    // grantsToSend drops rows still at NONE. These additions also mean that a parsed list is not
    // empty.
    if (!allUsers) out.grants.push_back({"NONE", {"All Users", kAllUsers}});
    if (!authenticated) out.grants.push_back({"NONE", {"Authenticated Users", kAuthenticatedUsers}});
    return out;
}

// Works out the grantee type from the form of the id, since a row stores no type. The URL test
// comes first, so a URI containing "@" is still a group.
ACLGrantee granteeOf(const S3User& user) {
    const std::string& id = user.ID;
    if (id.rfind("http://", 0) == 0 || id.rfind("https://", 0) == 0) return {"Group", id};
    if (id.find('@') != std::string::npos) return {"AmazonCustomerByEmail", id};
    return {"CanonicalUser", id};
}

// Expands the rows into the grants to send, without duplicates. Rows READ and WRITE for one user
// give READ and WRITE, not READ twice, as the READ implied by WRITE is already in the set.
nlohmann::json grantsToSend(const std::vector<S3Grant>& rows) {
    nlohmann::json out = nlohmann::json::array();
    std::set<std::pair<std::string, std::string>> sent;  // (grantee value, permission)
    auto add = [&](const ACLGrantee& who, const std::string& permission) {
        // insert reports false in second when the pair is already there, which ends the call
        // before anything is added.
        if (!sent.insert({who.type + "\n" + who.value, permission}).second) return;
        out.push_back({{"type", who.type}, {"grantee", who.value}, {"permission", permission}});
    };
    for (const S3Grant& row : rows) {
        if (row.permission == "NONE" || row.permission.empty()) continue;
        const ACLGrantee who = granteeOf(row.user);
        // Write access is sent together with the matching read access, the read grant first.
        if (row.permission == "WRITE") add(who, "READ");
        if (row.permission == "WRITE_ACP") add(who, "READ_ACP");
        add(who, row.permission);
    }
    return out;
}

} // namespace orbisk::app

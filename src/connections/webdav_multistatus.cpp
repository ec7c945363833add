// Reading WebDAV multistatus replies (PROPFIND and SEARCH answers), HTTP
// dates, and the small text helpers of the WebDAV backend. Servers choose
// their own prefix for the "DAV:" namespace ("D:", "d:", "lp1:", none); the
// reader collects every prefix a reply declares for it and matches elements
// by local name under any of them, or without a prefix.
#include <tinyxml2.h>

#include <cstdlib>
#include <set>

#include "connections/ftpparse.h"
#include "connections/webdav_connection.h"

namespace webdav {

namespace {

using tinyxml2::XMLElement;

// The prefixes declared for "DAV:" anywhere in the document.
void collect_dav_prefixes(const XMLElement* element, std::set<std::string>& prefixes) {
    // Siblings are walked in the loop and children by recursion, so one call on the root covers
    // the whole tree. A null element ends it, which lets a childless element pass its null first
    // child straight in.
    for (; element != nullptr; element = element->NextSiblingElement()) {
        for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
            const std::string name = a->Name();
            // A default declaration (plain xmlns) is not collected, because names without a prefix
            // are accepted anyway. Dropping the 6 characters of "xmlns:" leaves the bare prefix,
            // such as "lp1".
            if (name.rfind("xmlns:", 0) == 0 && std::string(a->Value()) == "DAV:") prefixes.insert(name.substr(6));
        }
        collect_dav_prefixes(element->FirstChildElement(), prefixes);
    }
}

// Matches elements against the collected prefixes. The set is fixed at construction, so the whole
// document must have been scanned before a reader is built.
class DavReader {
public:
    explicit DavReader(std::set<std::string> prefixes) : prefixes_(std::move(prefixes)) {}

    // The element must not be null. The local name is compared exactly, including case.
    bool is(const XMLElement* element, const char* local) const {
        const std::string name = element->Name();
        const size_t colon = name.find(':');
        if (colon == std::string::npos) return name == local;
        // For "lp1:href" the colon is at 3: "href" must equal the local name and "lp1" must be in
        // the set. The same local name under a foreign prefix is rejected.
        return name.compare(colon + 1, std::string::npos, local) == 0 && prefixes_.count(name.substr(0, colon)) != 0;
    }

    // Looks at direct children and returns the first match. A null parent gives null, so lookups
    // can be chained without a check at each step.
    const XMLElement* child(const XMLElement* parent, const char* local) const {
        if (parent == nullptr) return nullptr;
        for (const XMLElement* c = parent->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
            if (is(c, local)) return c;
        }
        return nullptr;
    }

    // A missing element and one without text both read as "", so callers cannot tell them apart
    // here.
    static std::string text(const XMLElement* element) {
        if (element == nullptr || element->GetText() == nullptr) return "";
        return element->GetText();
    }

private:
    std::set<std::string> prefixes_;
};

// Handles line breaks and tabs too, since servers may indent the text inside an element. Text made
// of blanks alone becomes empty.
std::string trim_blanks(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The propstat that carries the properties found: the one with status 200,
// else the first.
const XMLElement* found_propstat(const DavReader& dav, const XMLElement* response) {
    const XMLElement* first = nullptr;
    for (const XMLElement* c = response->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        if (!dav.is(c, "propstat")) continue;
        if (first == nullptr) first = c;
        // The leading space ties the match to the code field of a line such as "HTTP/1.1 200 OK".
        // A propstat without a status reads as "" and can still be returned as the first one.
        if (DavReader::text(dav.child(c, "status")).find(" 200") != std::string::npos) return c;
    }
    return first;
}

} // namespace

// Gives nothing when the body is not well-formed XML or its root is not a multistatus. A
// multistatus without responses is a success with an empty list.
std::optional<std::vector<DavResponse>> parse_multistatus(const std::string& body) {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) return std::nullopt;
    const XMLElement* root = doc.RootElement();
    if (root == nullptr) return std::nullopt;
    std::set<std::string> prefixes;
    // This has to come before the first name test, as even the root is matched by prefix.
    collect_dav_prefixes(root, prefixes);
    const DavReader dav(std::move(prefixes));
    if (!dav.is(root, "multistatus")) return std::nullopt;

    std::vector<DavResponse> out;
    for (const XMLElement* r = root->FirstChildElement(); r != nullptr; r = r->NextSiblingElement()) {
        if (!dav.is(r, "response")) continue;
        DavResponse response;
        response.href = trim_blanks(DavReader::text(dav.child(r, "href")));
        // With no propstat, prop becomes null and the lookups below give null or "", so the
        // response is still listed with its href.
        const XMLElement* prop = dav.child(found_propstat(dav, r), "prop");
        const XMLElement* type = dav.child(prop, "resourcetype");
        // A collection is recognised by resourcetype having some child element; which one is not
        // examined.
        response.is_collection = type != nullptr && type->FirstChildElement() != nullptr;
        const std::string length = trim_blanks(DavReader::text(dav.child(prop, "getcontentlength")));
        if (!length.empty()) {
            const long long size = std::strtoll(length.c_str(), nullptr, 10);
            // Text that is not a number parses as 0, and a negative length is also stored as 0.
            response.size = size > 0 ? size : 0;
        }
        const XMLElement* modified = dav.child(prop, "getlastmodified");
        if (modified != nullptr) response.mtime = parse_http_date(trim_blanks(DavReader::text(modified)));
        out.push_back(std::move(response));
    }
    return out;
}

// Accepts just the fixed 29-character form. The length test comes first, so the fixed offsets used
// below stay inside the text. The weekday name is not checked.
std::optional<int64_t> parse_http_date(const std::string& text) {
    // "Tue, 02 Mar 2021 10:00:00 GMT"
    if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text.compare(25, 4, " GMT") != 0) return std::nullopt;
    long day = 0;
    long year = 0;
    long hour = 0;
    long minute = 0;
    long second = 0;
    const char* t = text.c_str();
    if (!ftpparse_detail::getlong(t + 5, 2, &day) || t[7] != ' ' || t[11] != ' ' ||
        !ftpparse_detail::getlong(t + 12, 4, &year) || t[16] != ' ' || !ftpparse_detail::getlong(t + 17, 2, &hour) ||
        t[19] != ':' || !ftpparse_detail::getlong(t + 20, 2, &minute) || t[22] != ':' ||
        !ftpparse_detail::getlong(t + 23, 2, &second)) {
        return std::nullopt;
    }
    const int month = ftpparse_detail::getmonth(t + 8, 3);
    // Second 60 is let through for leap seconds; it yields the same value as second 0 of the next
    // minute.
    if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    // The time of day is added to the value for the date: 10:00:00 adds 36000.
    return ftpparse_detail::totai(year, month, day) + hour * 3600 + minute * 60 + second;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again. Text that
// is already escaped would be escaped twice.
std::string xml_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Reduces an href, either a full URL or a bare path, to its path. Percent-encoding is left as it
// is, and a URL with nothing after the host gives "".
std::string url_path(const std::string& href) {
    std::string path = href;
    const size_t scheme = path.find("://");
    // A "://" counts as the end of a scheme only if no slash comes before it, so a path that
    // contains one further on stays whole. With "http" the separator is at 4 and the search for
    // the path starts at 7, past both slashes.
    if (scheme != std::string::npos && path.find('/') > scheme) {
        const size_t slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "" : path.substr(slash);
    }
    const size_t cut = path.find_first_of("?#");
    if (cut != std::string::npos) path.erase(cut);
    return path;
}

} // namespace webdav

// Text of the loopback S3 peer (demo_peer.cpp): XML escapes
// as S3 writes them (control characters as character references), URL
// coding of paths, queries and listings with encoding-type=url, hex, and the
// few XML elements read from request bodies.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "peer_store.h"

namespace demo_peer {

// Converts strings between raw bytes and their XML, URL and hex forms, with a decoder for each
// encoder. On the way in, xml_value cuts an element's text out of a body and passes it through
// xml_unescape. On the way out, callers run xml_escape on text before handing it to tag, which
// does no escaping itself. The functions share no state; the only thing carried between calls is
// the search position that xml_value advances for its caller.
inline std::string xml_escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // The test uses the unsigned value because a plain char may be signed, and UTF-8 bytes
            // from 0x80 up would then count as below 0x20. They pass through unchanged, while a
            // newline becomes &#xA;.
            if (u < 0x20) {
                char ref[8];
                std::snprintf(ref, sizeof ref, "&#x%X;", u);
                out += ref;
            } else {
                out += c;
            }
        }
    }
    return out;
}

// Decodes in a single pass and never rescans its output, so &amp;lt; yields the text &lt; and not
// a bare less-than sign. An ampersand with no semicolon after it, or an unknown entity name, is
// copied as it stands.
inline std::string xml_unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        const size_t end = s.find(';', i);
        if (end == std::string::npos) {
            out += s[i];
            continue;
        }
        const std::string name = s.substr(i + 1, end - i - 1);
        if (name == "amp") out += '&';
        else if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (!name.empty() && name[0] == '#') {
            // The name still holds the # here, so digits start at offset 1 for decimal and 2 for
            // hex: #xE9 parses as 0xE9, which the two-byte branch writes as C3 A9.
            const bool is_hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            const unsigned long code = std::strtoul(name.c_str() + (is_hex ? 2 : 1), nullptr, is_hex ? 16 : 10);
            // Code points as UTF-8.
            if (code < 0x80) {
                out += static_cast<char>(code);
            } else if (code < 0x800) {
                out += static_cast<char>(0xC0 | (code >> 6));
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else if (code < 0x10000) {
                out += static_cast<char>(0xE0 | (code >> 12));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (code >> 18));
                out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            }
        } else {
            out += s.substr(i, end - i + 1);
        }
        // Resumes after the semicolon, since the loop's increment steps past it.
        i = end;
    }
    return out;
}

// Pass plus_is_space where + stands for a space; otherwise + stays literal. A % without two hex
// digits after it is copied unchanged, and checking the digits first keeps stoi from throwing.
inline std::string url_decode(const std::string& s, bool plus_is_space) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (s[i] == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

inline std::string url_encode(const std::string& s, bool keep_slash) {
    std::string out;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
            out += c;
        } else {
            // Room for %, two digits and the terminator. The unsigned value keeps bytes from 0x80
            // up to two digits, such as %C3.
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", u);
            out += esc;
        }
    }
    return out;
}

inline std::string hex_encode(const std::string& s) {
    return hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
// Expects hex digits: stoi throws on a pair that doesn't begin with a number. A last unpaired
// digit is dropped.
inline std::string hex_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

// The text between <tag> and </tag> from `from`; moves `from` past it.
inline bool xml_value(const std::string& xml, const std::string& tag, size_t& from, std::string& value) {
    // Matches only a bare opening tag, so an element with attributes isn't found.
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    const size_t a = xml.find(open, from);
    if (a == std::string::npos) return false;
    const size_t b = xml.find(close, a + open.size());
    if (b == std::string::npos) return false;
    value = xml_unescape(xml.substr(a + open.size(), b - a - open.size()));
    // Reached only on success, so a failed search leaves both from and value untouched. Calling
    // again with the same from walks through repeated elements until it returns false.
    from = b + close.size();
    return true;
}

inline constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// The leading space lets this follow an element name directly. It doesn't belong in the name given
// to tag, which would repeat it in the closing tag.
inline constexpr const char* kNs = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";
inline constexpr const char* kOwner = "<Owner><ID>75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea54ba06a</ID>"
                     "<DisplayName>orbisk</DisplayName></Owner>";

// Inserts value verbatim so that elements can be nested by passing the result of one call to
// another.
inline std::string tag(const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">";
}

} // namespace demo_peer

// The message catalogue's helpers: escaping a name for a line, the status of a
// malformed answer, building and splitting message lines.
#include "core/status_messages.h"

namespace kestrune {

std::string line_safe(const std::string& name) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        // Plain char may be signed; a UTF-8 byte such as 0xc3 would then be negative, pass the
        // test for below 0x20 and index kHex out of range. As unsigned, bytes from 0x80 up are
        // copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        // Doubling the backslash keeps a name that really holds a backslash and an n distinct from
        // an escaped line break.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

std::string malformed_answer_status(const std::string& path, const std::string& server, const std::string& why) {
    return "Cannot read " + line_safe(path) + " from " + line_safe(server) + ": its answer is malformed (" +
           line_safe(why) + ")";
}

std::string message(const std::string& key) { return key; }

// The key must hold no ":", because parse_line would end it there.
std::string message(const std::string& key, const std::string& value) { return key + ":" + value; }

MessageLine parse_line(const std::string& line) {
    MessageLine out;
    const std::size_t first = line.find(':');
    if (first == std::string::npos) {
        out.drive_id = line;
        return out;
    }
    out.drive_id = line.substr(0, first);
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string::npos) {
        out.key = line.substr(first + 1);
        return out;
    }
    // For "7:KESTRUNE_STATUS:a:b", first is 1 and second 17, so the key takes 15 characters and
    // the value is "a:b".
    out.key = line.substr(first + 1, second - first - 1);
    out.value = line.substr(second + 1);
    // Tells "7:k:", whose value is empty, from "7:k", which has none.
    out.has_value = true;
    return out;
}

} // namespace kestrune

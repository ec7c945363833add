// The table that gives an uploaded object its content type from the
// extension of its path, and the Base64 alphabet.
#pragma once

#include <map>
#include <string>

// Keys are lower-case extensions with their leading ".".
extern const std::map<std::string, std::string> mime_types_by_extension;

extern const std::string base64_chars;

// "application/octet-stream" unless the text from the path's last "." to its
// end is a key of the table (exact, case-sensitive).
std::string content_type_for_path(const std::string& path);

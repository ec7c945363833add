// Filename escaping and boundaries of multipart/form-data bodies.
#include "connections/form_data.h"

#include "core/utils.h"

// Everything else, "%" included, passes through unchanged: a"b becomes a%22b, and a name already
// holding %22 keeps it, so the result cannot be decoded unambiguously.
std::string form_data_filename(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        switch (c) {
        case '"': out += "%22"; break;
        case '\r': out += "%0D"; break;
        case '\n': out += "%0A"; break;
        default: out += c;
        }
    }
    return out;
}

std::string form_data_boundary() { return "====" + random_string(36); }

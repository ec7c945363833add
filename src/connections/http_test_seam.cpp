// Reading and applying the transport's test seam (see http_test_seam.h).
#include "connections/http_test_seam.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "connections/http_connection.h"
#include "core/logging.h"

// Turns "key value" lines into settings for a new connection, and writes such lines back from a
// struct. The apply step takes the file's name from the environment, reads the whole text, parses
// it and hands both settings to the connection. A file that cannot be read or parsed leaves the
// connection as it was.
bool parse_transport_test_seam(const std::string& text, TransportTestSeam& seam, std::string& error) {
    std::istringstream in(text);
    std::string line;
    // Filled aside and moved out after the last line, so a refused text leaves the caller's seam
    // untouched.
    TransportTestSeam parsed;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        // Cut at the first blank, so a value may hold blanks itself: "ca-file /tmp/my ca" gives
        // "/tmp/my ca".
        const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (value.empty()) {
            error = "seam line without a value: " + key;
            return false;
        }
        if (key == "connect-to") {
            parsed.connect_to.push_back(value);
        } else if (key == "ca-file") {
            parsed.ca_file = value;
        } else {
            error = "unknown seam line: " + key;
            return false;
        }
    }
    seam = std::move(parsed);
    return true;
}

std::string format_transport_test_seam(const TransportTestSeam& seam) {
    std::string text;
    for (const std::string& entry : seam.connect_to) text += "connect-to " + entry + "\n";
    // Left out when empty, because the parser refuses a key without a value.
    if (!seam.ca_file.empty()) text += "ca-file " + seam.ca_file + "\n";
    return text;
}

void apply_transport_test_seam(HTTPConnection& connection) {
    const char* file = std::getenv(kTransportTestSeamVariable);
    if (file == nullptr || *file == '\0') return;
    std::ifstream in(file);
    if (!in) {
        KVLOG("http") << "transport test seam " << file << " cannot be read; not applied";
        return;
    }
    std::stringstream text;
    text << in.rdbuf();
    TransportTestSeam seam;
    std::string error;
    if (!parse_transport_test_seam(text.str(), seam, error)) {
        KVLOG("http") << "transport test seam " << file << ": " << error << "; not applied";
        return;
    }
    KVLOG("http") << "transport test seam applied: " << seam.connect_to.size() << " host mappings";
    connection.set_connect_to(seam.connect_to);
    connection.set_ca_file(seam.ca_file);
}

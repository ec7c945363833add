// The test seam of the engine program's HTTP transport: a test that runs the
// engine as a child process (kvfs --tarnwell, the File Provider host) sends
// the real https host names of a cloud service to its fake on loopback and
// trusts the fake's throw-away CA. The seam is one file named by the
// environment variable ORBISK_TEST_TRANSPORT; it is read here and nowhere
// else, and never comes from the connections file. Without the variable
// nothing changes.
#pragma once

#include <memory>
#include <string>
#include <vector>

class HTTPConnection;

struct TransportTestSeam {
    std::vector<std::string> connect_to; // libcurl CONNECT_TO entries
    std::string ca_file;                 // "" = the system's trust store
};

// The environment variable that names the seam file.
inline constexpr const char* kTransportTestSeamVariable = "ORBISK_TEST_TRANSPORT";

// The seam file's text: lines "connect-to HOST:PORT:TO-HOST:TO-PORT" and
// "ca-file PATH"; blank lines and lines starting with "#" are skipped, other
// lines are refused ("" and the reason in `error`).
bool parse_transport_test_seam(const std::string& text, TransportTestSeam& seam, std::string& error);

// Writes a seam file (the test side).
std::string format_transport_test_seam(const TransportTestSeam& seam);

// Applies the seam named by ORBISK_TEST_TRANSPORT to a new connection; does
// nothing when the variable is unset. A file that cannot be read or parsed
// is reported in the log and not applied.
void apply_transport_test_seam(HTTPConnection& connection);

// The backend, with the seam applied (make_backend's form).
template <typename T>
std::shared_ptr<T> with_transport_test_seam(std::shared_ptr<T> connection) {
    apply_transport_test_seam(*connection);
    return connection;
}

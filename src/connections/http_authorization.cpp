// The authorisation hooks of HTTPConnection: the login step that runs before
// requests made with login_first, and the per-request step that adds
// credentials. This file holds the behaviour of a connection without a login
// (every connection counts as connected, requests carry no credentials); the
// login flows of the authorisation kinds replace it.
#include "connections/http_connection.h"

void HTTPConnection::ensure_authorization() {
    std::lock_guard<std::recursive_mutex> lock(auth_mutex);
    connected = 1;
}

void HTTPConnection::authorize_request(HTTPConnectionRequest&) {}

std::string HTTPConnection::root_object_id() { return root_id; }

int64_t HTTPConnection::cache_max_filesize() { return 5'000'000'000; }

int64_t HTTPConnection::cache_max_size() { return 10'000'000'000; }

// Helpers of the Swift backend tests on the Swift peer (see swift_peer.h).
#include "fakes/swift_peer.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/utils.h"

namespace orbisk_test {

// Version 1.0 sign-in carries the user and key in request headers and returns the token and
// storage address in reply headers. Both are looked up in lower case because plain_request stores
// header names that way. A reply lacking either one counts as refused, so a caller gets both
// values or neither.
SwiftCredentials swift_sign_in(const std::string& auth_url, const std::string& user, const std::string& key) {
    const PlainReply reply = plain_request("GET", auth_url, "", {"X-Auth-User: " + user, "X-Auth-Key: " + key});
    if (reply.status < 200 || reply.status > 299) return {};
    auto token = reply.headers.find("x-auth-token");
    auto storage = reply.headers.find("x-storage-url");
    if (token == reply.headers.end() || storage == reply.headers.end()) return {};
    return {token->second, storage->second};
}

// The path alone is quoted; names() appends its query afterwards and quotes the values in it one
// by one.
std::string SwiftAccount::url(const std::string& path) const { return credentials_.storage_url + quote_uri(path); }

bool SwiftAccount::create_container(const std::string& container) {
    // A peer that has just started (or is busy with other tests' peers) can
    // answer 503 while its account and container servers catch up.
    long status = 0;
    // Ten attempts with half a second after each failed one give a busy peer about five seconds. A
    // 4xx answer ends the loop at once, since repeating the request would not change it.
    for (int attempt = 0; attempt < 10; ++attempt) {
        status = plain_request("PUT", url("/" + container), "", token_header()).status;
        if (status < 500) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Swift answers 201 for a new container and 202 for one that already exists, so creating a
    // container twice succeeds.
    return status == 201 || status == 202;
}

bool SwiftAccount::put(const std::string& path, const std::string& bytes, const std::string& content_type) {
    std::vector<std::string> headers = token_header();
    headers.push_back("Content-Type: " + (content_type.empty() ? std::string("application/octet-stream") : content_type));
    // An empty body still goes as a PUT of zero bytes.
    if (bytes.empty()) headers.push_back("Content-Length: 0");
    // As with containers, a busy peer can answer 503 (or not at all) for a
    // moment, and a container made just now may not be found yet.
    long status = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        status = plain_request("PUT", url(path), bytes, headers).status;
        // No answer (0), 404 and 5xx are retried; anything else, such as 201 or 401, is final.
        // Repeating is harmless because each PUT writes the whole object again with the same
        // bytes.
        if (status != 0 && status != 404 && status < 500) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return status == 201;
}

// An empty object yields an empty string, while a missing object and a failed request both yield
// nothing.
std::optional<std::string> SwiftAccount::get(const std::string& path) {
    PlainReply reply = plain_request("GET", url(path), "", token_header());
    if (reply.status != 200) return std::nullopt;
    return reply.body;
}

std::vector<std::string> SwiftAccount::names(const std::string& container, const std::string& prefix) {
    std::vector<std::string> out;
    std::string marker;
    // Each page starts after the marker, the last name of the page before, and an empty page ends
    // the loop. With 1500 objects the pages hold 1000, 500 and 0 names, so three requests are
    // made.
    for (;;) {
        std::string query = "?format=json&limit=1000&prefix=" + quote_uri(prefix);
        if (!marker.empty()) query += "&marker=" + quote_uri(marker);
        const PlainReply reply = plain_request("GET", url("/" + container) + query, "", token_header());
        // Parsing without exceptions turns a body that is not JSON into a discarded value. That is
        // no array, so the listing ends with the names gathered so far.
        const nlohmann::json page = nlohmann::json::parse(reply.body.empty() ? "[]" : reply.body, nullptr, false);
        if (!page.is_array() || page.empty()) return out;
        for (const auto& entry : page) out.push_back(entry.value("name", ""));
        marker = out.back();
    }
}

// All names are collected before the first delete, so deleting cannot disturb the paging. The
// container goes last because Swift refuses to delete one that still holds objects.
void SwiftAccount::remove_container(const std::string& container) {
    for (const std::string& name : names(container)) plain_request("DELETE", url("/" + container + "/" + name), "", token_header());
    plain_request("DELETE", url("/" + container), "", token_header());
}

std::unique_ptr<SwiftConnection> make_swift_drive(orbisk::keychain::MemoryStore& keychain, const std::string& host,
                                                  const std::string& user, const std::string& secret,
                                                  const std::map<std::string, std::string>& extra_options,
                                                  const std::vector<std::string>& connect_to) {
    keychain.add(host, user, secret);
    // The default store is process-wide, so the previous one is remembered here and put back once
    // the drive has signed in. Setup and sign-in must both happen between the two switches for the
    // drive to find its secret.
    orbisk::keychain::Store* previous = &orbisk::keychain::default_store();
    orbisk::keychain::set_default_store(&keychain);
    auto swift = std::make_unique<SwiftConnection>();
    std::map<std::string, std::string> options = {
        {"type", "swift"}, {"id", "swifttest"}, {"host", host}, {"username", user}, {"tarnwell", "1"}};
    // Extra options are applied last and so replace a default with the same key, for example "id".
    for (const auto& [key, value] : extra_options) options[key] = value;
    swift->set_options(options);
    // The redirections must be set before the sign-in below, or its request would go to the real
    // host name.
    swift->set_connect_to(connect_to);
    swift->finish_setup();
    swift->ensure_authorization();
    orbisk::keychain::set_default_store(previous);
    return swift;
}

} // namespace orbisk_test

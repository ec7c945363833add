// Helpers of the Swift backend tests on the Swift peer (tests/peers/swift):
// the version 1.0 sign-in of its test user, direct object access with the
// token it gives (to seed and check objects without the backend under test),
// and Swift drives set up from a record with their secret in the keychain.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connections/swift_connection.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_s3_drive.h"
#include "support/test_support.h"

namespace orbisk_test {

// Signs in at a version 1.0 address; empty fields when it is refused.
SwiftCredentials swift_sign_in(const std::string& auth_url, const std::string& user, const std::string& key);

// Plain requests to one Swift account with a token.
class SwiftAccount {
public:
    explicit SwiftAccount(SwiftCredentials credentials) : credentials_(std::move(credentials)) {}
    const SwiftCredentials& credentials() const { return credentials_; }
    // An object or container URL of a path "/container[/object]" (escaped).
    std::string url(const std::string& path) const;
    bool create_container(const std::string& container);
    bool put(const std::string& path, const std::string& bytes, const std::string& content_type = "");
    std::optional<std::string> get(const std::string& path);
    // Every object name of a container below prefix (all pages).
    std::vector<std::string> names(const std::string& container, const std::string& prefix = "");
    // Deletes every object of a container and the container.
    void remove_container(const std::string& container);

private:
    std::vector<std::string> token_header() const { return {"X-Auth-Token: " + credentials_.token}; }
    SwiftCredentials credentials_;
};

// A Swift drive: options from the record (type "swift", the user, the host),
// the secret in `keychain` under (host, user), set up and signed in. The
// keychain serves as the process's store only while the drive is set up and
// signs in, so
// drives of several stores (and other backends' tests) can coexist.
// connect_to: libcurl CONNECT_TO entries of the drive's requests.
std::unique_ptr<SwiftConnection> make_swift_drive(orbisk::keychain::MemoryStore& keychain, const std::string& host,
                                                  const std::string& user, const std::string& secret,
                                                  const std::map<std::string, std::string>& extra_options = {},
                                                  const std::vector<std::string>& connect_to = {});

} // namespace orbisk_test

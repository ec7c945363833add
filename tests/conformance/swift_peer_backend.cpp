// The Swift backend on the Swift peer, signed in two ways: with the peer's
// own version 1.0 sign-in (tempauth), and through a Keystone version 2 fake
// whose catalogue names the peer's storage URL with a token the peer issued.
// A drive is a SwiftConnection whose root path is a container of its own;
// objects are seeded and read back with plain requests carrying a token of
// the peer, and the container is emptied and removed when the drive is dropped.
#include "conformance/backend_registry.h"
#include "fakes/swift_peer.h"

namespace conformance {

namespace {

using orbisk_test::SwiftAccount;

class SwiftPeerDrive : public Drive {
public:
    SwiftPeerDrive(std::unique_ptr<SwiftConnection> swift, SwiftAccount account, std::string container)
        : swift_(std::move(swift)), account_(std::move(account)), container_(std::move(container)) {
        // Swift semantics: objects are replaced, folders are markers or
        // name prefixes (a missing one is deleted without complaint), and
        // every failure is reported as generic but for a delete of a missing
        // object, which is "not found".
        traits.multipart_threshold = 0;
        traits.usage_counts_bytes = false;
        traits.download_missing = kResultNotFound;
        traits.unlink_missing = Outcome::Fails;
        traits.unlink_missing_code = kResultNotFound;
        traits.unlink_missing_folder = Outcome::Succeeds;
        traits.rename_missing = kResultGenericError;
        traits.rename_over_existing = Outcome::Succeeds;
        traits.upload_over_existing = Outcome::Succeeds;
        traits.mkdir_existing = Outcome::Succeeds;
        traits.list_missing = Outcome::Succeeds;
    }
    ~SwiftPeerDrive() override {
        swift_.reset();
        account_.remove_container(container_);
    }

    Connection& connection() override { return *swift_; }
    std::string id_of(const std::string& path) override { return path; } // Swift names objects by path
    bool seed(const std::string& path, const std::string& bytes) override {
        return account_.put("/" + container_ + path, bytes);
    }
    std::optional<std::string> fetch(const std::string& path) override { return account_.get("/" + container_ + path); }

private:
    std::unique_ptr<SwiftConnection> swift_;
    SwiftAccount account_;
    std::string container_;
};

// How a store's drives sign in.
enum class Login { TempAuth, Keystone };

class SwiftPeerStore : public Store {
public:
    SwiftPeerStore(std::unique_ptr<orbisk_test::Peer> peer, Login login) : peer_(std::move(peer)), login_(login) {
        if (login_ == Login::Keystone) {
            orbisk_test::FakeKeystone::Config config;
            config.swift_credentials = [this] { return sign_in(); };
            keystone_.configure(config);
        }
    }

    std::unique_ptr<Drive> connect(std::string& why_not) override {
        SwiftAccount account(sign_in());
        if (account.credentials().token.empty()) {
            why_not = "the Swift peer refused its test user";
            return nullptr;
        }
        const std::string container = "conformance-" + std::to_string(++drives_);
        if (!account.create_container(container)) {
            why_not = "the Swift peer did not create container " + container;
            return nullptr;
        }
        std::unique_ptr<SwiftConnection> swift;
        if (login_ == Login::TempAuth) {
            swift = orbisk_test::make_swift_drive(keychain_, peer_->setting("AUTH_URL"), peer_->setting("ACCESS_KEY"),
                                                  peer_->setting("SECRET"), {{"remotePath", container}});
        } else {
            const orbisk_test::FakeKeystone::Config defaults;
            swift = orbisk_test::make_swift_drive(
                keychain_, keystone_.server.url("/v2.0"), defaults.username, defaults.password,
                {{"remotePath", container}, {"tenant", defaults.tenant}, {"region", "RegionTwo"}});
        }
        if (!swift->is_connected()) {
            why_not = "the Swift drive did not sign in: " + swift->last_authorization_error();
            return nullptr;
        }
        return std::make_unique<SwiftPeerDrive>(std::move(swift), std::move(account), container);
    }

private:
    orbisk_test::SwiftCredentials sign_in() const {
        return orbisk_test::swift_sign_in(peer_->setting("AUTH_URL"), peer_->setting("ACCESS_KEY"),
                                          peer_->setting("SECRET"));
    }

    std::unique_ptr<orbisk_test::Peer> peer_;
    Login login_;
    orbisk_test::FakeKeystone keystone_;
    orbisk::keychain::MemoryStore keychain_;
    int drives_ = 0;
};

BackendFactory swift_factory(const char* name, Login login) {
    return {name, [login](std::string& why_not) -> std::unique_ptr<Store> {
                auto peer = std::make_unique<orbisk_test::Peer>("swift");
                if (!peer->available()) {
                    why_not = peer->skip_reason();
                    return nullptr;
                }
                return std::make_unique<SwiftPeerStore>(std::move(peer), login);
            }};
}

} // namespace

BackendFactory swift_on_peer() { return swift_factory("SwiftTempAuth", Login::TempAuth); }
BackendFactory swift_keystone_on_peer() { return swift_factory("SwiftKeystone", Login::Keystone); }

} // namespace conformance

// Shared pieces of the FTP and WebDAV conformance factories: a connection
// set up with its password from a keychain store of its own (installed only
// while the connection reads it, so other backends' test keychains stay in
// place), and a drive whose store is a folder on this machine that a real
// server serves (seeded and read back on disk, handed to the user the server
// writes as, removed when the drive is dropped).
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "conformance/backend_registry.h"
#include "connections/http_connection.h"
#include "platform/keychain/keychain.h"
#include "support/test_support.h"

namespace conformance {

// WebDAV answers: PUT replaces, MOVE with "Overwrite: F" refuses an existing
// target, and the backend reports every refusal as a generic error, but for
// a removal of a missing name (404), which is "not found".
inline BackendTraits webdav_traits() {
    BackendTraits traits;
    traits.download_missing = kResultNotFound;
    traits.unlink_missing_code = kResultNotFound;
    traits.rename_missing = kResultGenericError;
    traits.rename_over_existing = Outcome::Fails;
    traits.rename_over_existing_code = kResultGenericError;
    traits.upload_over_existing = Outcome::Succeeds;
    traits.mkdir_existing_code = kResultGenericError;
    traits.list_missing_code = kResultGenericError;
    return traits;
}

// A set-up and connected backend of type C whose password is `password`.
template <typename C>
std::unique_ptr<C> connect_with_password(std::map<std::string, std::string> options, const std::string& password,
                                         const std::string& ca_file = "") {
    orbisk::keychain::MemoryStore store;
    store.add(options["host"], options["username"], password);
    orbisk::keychain::Store* previous = &orbisk::keychain::default_store();
    orbisk::keychain::set_default_store(&store);
    options["tarnwell"] = "true";
    auto connection = std::make_unique<C>();
    connection->set_options(options);
    connection->set_ca_file(ca_file);
    connection->finish_setup();
    orbisk::keychain::set_default_store(previous);
    connection->ensure_authorization();
    return connection;
}

class DiskDrive : public Drive {
public:
    DiskDrive(std::unique_ptr<Connection> connection, std::filesystem::path scratch, std::string owner)
        : connection_(std::move(connection)), scratch_(std::move(scratch)), owner_(std::move(owner)) {}
    ~DiskDrive() override {
        connection_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }

    Connection& connection() override { return *connection_; }
    std::string id_of(const std::string& path) override { return path; }
    bool seed(const std::string& path, const std::string& bytes) override {
        const std::filesystem::path file = scratch_ / path.substr(1);
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        if (error) return false;
        {
            std::ofstream out(file, std::ios::binary);
            out << bytes;
            if (!out) return false;
        }
        for (std::filesystem::path p = file; p != scratch_ && p.has_relative_path(); p = p.parent_path()) give(p);
        return true;
    }
    std::optional<std::string> fetch(const std::string& path) override {
        const std::filesystem::path file = scratch_ / path.substr(1);
        if (!std::filesystem::is_regular_file(file)) return std::nullopt;
        return orbisk_test::read_file(file);
    }
    // Hands a path to the user the server writes as.
    void give(const std::filesystem::path& path) const {
        if (owner_.empty()) return;
        if (const passwd* user = getpwnam(owner_.c_str())) {
            if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) return;
        }
    }

private:
    std::unique_ptr<Connection> connection_;
    std::filesystem::path scratch_;
    std::string owner_;
};

} // namespace conformance

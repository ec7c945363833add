// The SFTP peer as the tests use it: the sshd of tests/peers/sshd with its
// test user, a test HOME whose ~/.ssh/known_hosts holds the server's key,
// scratch folders owned by the test user, and files seeded and read back on
// the server's disk directly (the peer runs on this machine), so the backend
// under test is checked by something other than itself.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connections/ssh_connection.h"
#include "support/test_support.h"

namespace sftp_test {

namespace fs = std::filesystem;

class SftpPeer {
public:
    explicit SftpPeer(const std::vector<std::string>& args = {})
        : peer_(std::make_unique<orbisk_test::Peer>("sshd", args)) {
        if (!peer_->available()) return;
        const passwd* pw = getpwnam(setting("USER").c_str());
        if (!pw) {
            why_not_ = "the peer's user " + setting("USER") + " is unknown";
            return;
        }
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }

    bool available() const { return peer_->available() && why_not_.empty(); }
    std::string skip_reason() const { return why_not_.empty() ? peer_->skip_reason() : why_not_; }
    std::string setting(const std::string& key) const { return peer_->setting(key); }
    bool has_password() const { return !setting("PASSWORD").empty(); }

    // Makes `home` the process's HOME with the peer's key in ~/.ssh/known_hosts.
    void install_known_hosts(const fs::path& home) const {
        fs::create_directories(home / ".ssh");
        fs::copy_file(setting("KNOWN_HOSTS"), home / ".ssh/known_hosts", fs::copy_options::overwrite_existing);
        setenv("HOME", home.c_str(), 1);
    }

    // A new empty folder below the peer's scratch folder, owned by the test user.
    std::string make_area(const std::string& name) const {
        const fs::path area = fs::path(setting("ROOT")) / name;
        fs::remove_all(area);
        fs::create_directories(area);
        own(area);
        return area.string();
    }

    // Writes a file on the server's disk (and its missing folders), owned by the test user.
    bool seed(const std::string& absolute, const std::string& bytes) const {
        const fs::path file(absolute);
        std::error_code ec;
        const fs::path root(setting("ROOT"));
        fs::create_directories(file.parent_path(), ec);
        for (fs::path p = file.parent_path(); p.string().size() > root.string().size(); p = p.parent_path()) own(p);
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            if (!out) return false;
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!out) return false;
        }
        own(file);
        return true;
    }

    std::optional<std::string> fetch(const std::string& absolute) const {
        std::error_code ec;
        if (!fs::is_regular_file(absolute, ec)) return std::nullopt;
        return orbisk_test::read_file(absolute);
    }

    void own(const fs::path& path) const {
        if (::chown(path.c_str(), uid_, gid_) != 0) { /* not root: the files are the user's already */ }
    }

    uid_t uid() const { return uid_; }

    // Options of a drive on this peer rooted at `remote` that logs in with
    // the key without a passphrase.
    std::map<std::string, std::string> options(const std::string& remote) const {
        return {{"type", "sftp"},
                {"id", "sftp-test"},
                {"host", setting("HOST")},
                {"port", setting("PORT")},
                {"username", setting("USER")},
                {"authMethods", "publickey"},
                {"private_key_file", setting("KEY_NOPASS")},
                {"tarnwell", "true"},
                {"remotePath", remote}};
    }

private:
    std::unique_ptr<orbisk_test::Peer> peer_;
    std::string why_not_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// A backend set up and connected as the engine does it.
inline std::unique_ptr<SSHConnection> connect_drive(const std::map<std::string, std::string>& options) {
    auto c = std::make_unique<SSHConnection>();
    c->set_options(options);
    c->finish_setup();
    c->ensure_authorization();
    return c;
}

} // namespace sftp_test

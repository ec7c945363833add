// The SFTP backend on the sshd peer: a drive is an SSHConnection logged in
// with a key and rooted at a scratch folder of its own on the server; objects
// are seeded and read back on the server's disk directly.
#include <cstdlib>

#include "conformance/backend_registry.h"
#include "conformance/sftp_peer.h"

namespace conformance {

namespace {

class SftpDrive : public Drive {
public:
    SftpDrive(const sftp_test::SftpPeer& peer, std::unique_ptr<SSHConnection> c, std::string area)
        : peer_(peer), c_(std::move(c)), area_(std::move(area)) {
        // POSIX file semantics over SFTP version 3: failures carry no reason
        // the protocol maps to a code, a rename replaces a file (moved aside
        // first: the server refuses the rename itself), a folder that exists
        // counts as made, search is not offered.
        traits.multipart_threshold = 0;
        traits.usage_counts_bytes = false;
        traits.download_missing = kResultGenericError;
        traits.unlink_missing = Outcome::Fails;
        traits.unlink_missing_code = kResultNotFound;
        traits.rename_missing = kResultGenericError;
        traits.rename_over_existing = Outcome::Succeeds;
        traits.upload_over_existing = Outcome::Succeeds;
        traits.mkdir_existing = Outcome::Succeeds;
        traits.list_missing = Outcome::Fails;
        traits.list_missing_code = kResultDisconnected;
        traits.searches = false;
    }
    ~SftpDrive() override {
        c_.reset();
        std::error_code ec;
        std::filesystem::remove_all(area_, ec);
    }

    Connection& connection() override { return *c_; }
    std::string id_of(const std::string& path) override { return path; }
    bool seed(const std::string& path, const std::string& bytes) override { return peer_.seed(area_ + path, bytes); }
    std::optional<std::string> fetch(const std::string& path) override { return peer_.fetch(area_ + path); }

private:
    const sftp_test::SftpPeer& peer_;
    std::unique_ptr<SSHConnection> c_;
    std::string area_;
};

class SftpStore : public Store {
public:
    explicit SftpStore(std::unique_ptr<sftp_test::SftpPeer> peer) : peer_(std::move(peer)) {
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        peer_->install_known_hosts(home_.path());
    }
    ~SftpStore() override {
        if (!old_home_.empty()) setenv("HOME", old_home_.c_str(), 1);
    }

    std::unique_ptr<Drive> connect(std::string& why_not) override {
        const std::string area = peer_->make_area("conformance-" + std::to_string(++drives_));
        auto c = sftp_test::connect_drive(peer_->options(area));
        if (!c->is_connected()) {
            why_not = "the SFTP drive did not connect to the peer";
            return nullptr;
        }
        return std::make_unique<SftpDrive>(*peer_, std::move(c), area);
    }

private:
    std::unique_ptr<sftp_test::SftpPeer> peer_;
    orbisk_test::TempDir home_;
    std::string old_home_;
    int drives_ = 0;
};

} // namespace

BackendFactory sftp_on_sshd() {
    return {"SftpOnSshd", [](std::string& why_not) -> std::unique_ptr<Store> {
                auto peer = std::make_unique<sftp_test::SftpPeer>();
                if (!peer->available()) {
                    why_not = peer->skip_reason();
                    return nullptr;
                }
                return std::make_unique<SftpStore>(std::move(peer));
            }};
}

} // namespace conformance

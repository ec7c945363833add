// The WebDAV backend on apache with mod_dav: a drive is a WebDAVConnection
// whose remote path is a scratch folder of its own in the served folder;
// objects are seeded and read back on disk.
#include <filesystem>

#include "conformance/backend_registry.h"
#include "conformance/ftp_webdav_drives.h"
#include "connections/webdav_connection.h"

namespace conformance {

namespace {

class ApacheStore : public Store {
public:
    explicit ApacheStore(std::unique_ptr<orbisk_test::Peer> peer) : peer_(std::move(peer)) {}

    std::unique_ptr<Drive> connect(std::string& why_not) override {
        const std::string name = "conformance-" + std::to_string(++drives_);
        const std::filesystem::path scratch = std::filesystem::path(peer_->setting("DATA")) / name;
        std::error_code error;
        std::filesystem::create_directories(scratch, error);
        if (error) {
            why_not = "cannot make " + scratch.string() + ": " + error.message();
            return nullptr;
        }
        auto dav = connect_with_password<WebDAVConnection>(
            {{"type", "webdav"}, {"id", name}, {"host", peer_->setting("ENDPOINT")},
             {"username", peer_->setting("USER")}, {"remotePath", "/" + name}},
            peer_->setting("PASSWORD"));
        auto drive = std::make_unique<DiskDrive>(std::move(dav), scratch, peer_->setting("OWNER"));
        drive->give(scratch);
        drive->traits = webdav_traits();
        drive->traits.searches = false; // mod_dav has no SEARCH
        return drive;
    }

private:
    std::unique_ptr<orbisk_test::Peer> peer_;
    int drives_ = 0;
};

} // namespace

BackendFactory webdav_on_apache() {
    return {"WebdavOnApache", [](std::string& why_not) -> std::unique_ptr<Store> {
                auto peer = std::make_unique<orbisk_test::Peer>("apache-dav");
                if (!peer->available()) {
                    why_not = peer->skip_reason();
                    return nullptr;
                }
                return std::make_unique<ApacheStore>(std::move(peer));
            }};
}

} // namespace conformance

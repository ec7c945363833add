// The FTP backend on pyftpdlib (MLSD) and on vsftpd (LIST): a drive is an
// FTPConnection whose remote path is a scratch folder of its own below the
// login folder; objects are seeded and read back on disk.
#include <filesystem>

#include "conformance/backend_registry.h"
#include "conformance/ftp_webdav_drives.h"
#include "connections/ftp_connection.h"

namespace conformance {

namespace {

// FTP answers: STOR and RNTO replace an existing target, there is no search,
// and the backend reports every refusal (a missing file's 550 included) as a
// generic error, but for a removal of a missing name, which is "not found".
BackendTraits ftp_traits() {
    BackendTraits traits;
    traits.download_missing = kResultGenericError;
    traits.unlink_missing_code = kResultNotFound;
    traits.rename_missing = kResultGenericError;
    traits.rename_over_existing = Outcome::Succeeds;
    traits.upload_over_existing = Outcome::Succeeds;
    traits.mkdir_existing_code = kResultGenericError;
    traits.list_missing_code = kResultGenericError;
    traits.searches = false;
    return traits;
}

class FtpStore : public Store {
public:
    // disk: the folder the login folder's `remote_base` stands for.
    FtpStore(std::unique_ptr<orbisk_test::Peer> peer, std::string disk, std::string remote_base)
        : peer_(std::move(peer)), disk_(std::move(disk)), remote_base_(std::move(remote_base)) {}

    std::unique_ptr<Drive> connect(std::string& why_not) override {
        const std::string name = "conformance-" + std::to_string(++drives_);
        const std::filesystem::path scratch = std::filesystem::path(peer_->setting(disk_)) / name;
        std::error_code error;
        std::filesystem::create_directories(scratch, error);
        if (error) {
            why_not = "cannot make " + scratch.string() + ": " + error.message();
            return nullptr;
        }
        auto ftp = connect_with_password<FTPConnection>({{"type", "ftp"},
                                                         {"id", name},
                                                         {"host", peer_->setting("HOST")},
                                                         {"username", peer_->setting("USER")},
                                                         {"remotePath", remote_base_ + "/" + name}},
                                                        peer_->setting("PASSWORD"));
        auto drive = std::make_unique<DiskDrive>(std::move(ftp), scratch, peer_->setting("OWNER"));
        drive->give(scratch);
        drive->traits = ftp_traits();
        return drive;
    }

private:
    std::unique_ptr<orbisk_test::Peer> peer_;
    std::string disk_;
    std::string remote_base_;
    int drives_ = 0;
};

BackendFactory ftp_on(const std::string& name, const std::string& peer_name, const std::string& disk,
                      const std::string& remote_base) {
    return {name, [=](std::string& why_not) -> std::unique_ptr<Store> {
                auto peer = std::make_unique<orbisk_test::Peer>(peer_name);
                if (!peer->available()) {
                    why_not = peer->skip_reason();
                    return nullptr;
                }
                return std::make_unique<FtpStore>(std::move(peer), disk, remote_base);
            }};
}

} // namespace

BackendFactory ftp_on_pyftpdlib() { return ftp_on("FtpOnPyftpdlib", "pyftpdlib", "ROOT", ""); }

// vsftpd's anonymous login is chrooted to a folder that must not be
// writable; the drives live in its writable "data" folder.
BackendFactory ftp_on_vsftpd() { return ftp_on("FtpOnVsftpd", "vsftpd", "DATA", "/data"); }

} // namespace conformance

// The WebDAV backend as a "nextcloud" drive on the Nextcloud fake: a drive is
// a WebDAVConnection on the user's files address whose remote path is a
// scratch folder of its own; objects are seeded and read back in the fake's
// tree. Searches go to the fake's SEARCH.
#include "conformance/backend_registry.h"
#include "conformance/ftp_webdav_drives.h"
#include "connections/webdav_connection.h"
#include "fakes/fake_nextcloud.h"

namespace conformance {

namespace {

class NextcloudDrive : public Drive {
public:
    NextcloudDrive(std::unique_ptr<WebDAVConnection> dav, orbisk_test::FakeNextcloud& cloud, std::string folder)
        : dav_(std::move(dav)), cloud_(cloud), folder_(std::move(folder)) {
        traits = webdav_traits();
    }

    Connection& connection() override { return *dav_; }
    std::string id_of(const std::string& path) override { return path; }
    bool seed(const std::string& path, const std::string& bytes) override {
        const std::string full = folder_ + path;
        for (size_t slash = full.find('/', folder_.size() + 1); slash != std::string::npos;
             slash = full.find('/', slash + 1)) {
            if (!cloud_.exists(full.substr(0, slash))) cloud_.put_folder(full.substr(0, slash));
        }
        cloud_.put_file(full, bytes, 1'700'000'000);
        return true;
    }
    std::optional<std::string> fetch(const std::string& path) override { return cloud_.file(folder_ + path); }

private:
    std::unique_ptr<WebDAVConnection> dav_;
    orbisk_test::FakeNextcloud& cloud_;
    std::string folder_;
};

class NextcloudStore : public Store {
public:
    std::unique_ptr<Drive> connect(std::string&) override {
        const std::string folder = "/conformance-" + std::to_string(++drives_);
        cloud_.put_folder(folder);
        auto dav = connect_with_password<WebDAVConnection>(
            {{"type", "nextcloud"}, {"id", folder.substr(1)}, {"host", cloud_.files_url()}, {"username", "ncuser"},
             {"remotePath", folder}},
            "ncpass");
        return std::make_unique<NextcloudDrive>(std::move(dav), cloud_, folder);
    }

private:
    orbisk_test::FakeNextcloud cloud_{"ncuser", "ncpass"};
    int drives_ = 0;
};

} // namespace

BackendFactory nextcloud_on_fake() {
    return {"NextcloudOnFake", [](std::string&) -> std::unique_ptr<Store> { return std::make_unique<NextcloudStore>(); }};
}

} // namespace conformance

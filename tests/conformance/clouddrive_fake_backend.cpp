// The cloud drive backend on its fake (API, metadata, content and token
// hosts over TLS): each drive gets an account of its own and a
// CloudDriveConnection whose refresh token is in a memory keychain, rooted
// in a folder below the account's top. Nodes are seeded and read back in the
// fake; ids are looked up there. The service refuses a second node of one
// name in a folder (409), so a folder made again, a rename onto a taken name
// and an upload of a new node over an existing name are conflicts; it has no
// search this backend uses.
#include "conformance/backend_registry.h"
#include "fakes/fake_clouddrive.h"

namespace conformance {

namespace {

class CloudDriveFakeDrive : public Drive {
public:
    CloudDriveFakeDrive() {
        fake_.server.set_record_bodies(false);
        scratch_ = fake_.add_folder("", "scratch");
        drive_ = orbisk_test::make_clouddrive_drive(keychain_, fake_, {{"remotePath", "/scratch"}});
        traits.multipart_threshold = 0; // one multipart request whatever the size
        traits.usage_counts_bytes = true;
        traits.download_missing = kResultNotFound;
        traits.unlink_missing = Outcome::Fails;
        traits.unlink_missing_code = kResultNotFound;
        traits.rename_missing = kResultNotFound;
        traits.rename_over_existing = Outcome::Fails;
        traits.rename_over_existing_code = kResultConflict;
        traits.upload_over_existing = Outcome::Fails;
        traits.upload_over_existing_code = kResultConflict;
        traits.mkdir_existing = Outcome::Fails;
        traits.mkdir_existing_code = kResultConflict;
        traits.list_missing = Outcome::Fails;
        traits.list_missing_code = kResultNotFound;
        traits.searches = false;
    }
    ~CloudDriveFakeDrive() override { drive_.reset(); }

    Connection& connection() override { return *drive_; }
    std::string id_of(const std::string& path) override {
        if (path == "/") return "0";
        const std::string id = fake_.id_of("/scratch" + path);
        return id.empty() ? "missing-node" : id;
    }
    bool seed(const std::string& path, const std::string& bytes) override {
        std::string parent = scratch_;
        const std::vector<std::string> parts = Connection::split(path.substr(1), '/');
        std::string walked = "/scratch";
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            walked += "/" + parts[i];
            std::string id = fake_.id_of(walked);
            if (id.empty()) id = fake_.add_folder(parent, parts[i]);
            parent = id;
        }
        fake_.add_file(parent, parts.back(), bytes);
        return true;
    }
    std::optional<std::string> fetch(const std::string& path) override {
        const std::string id = fake_.id_of("/scratch" + path);
        if (id.empty()) return std::nullopt;
        return fake_.content(id);
    }

private:
    orbisk_test::FakeCloudDrive fake_;
    orbisk_test::MemoryKeychain keychain_;
    std::string scratch_;
    std::unique_ptr<CloudDriveConnection> drive_;
};

class CloudDriveFakeStore : public Store {
public:
    std::unique_ptr<Drive> connect(std::string&) override { return std::make_unique<CloudDriveFakeDrive>(); }
};

} // namespace

BackendFactory clouddrive_on_fake() {
    return {"CloudDriveOnFake",
            [](std::string&) -> std::unique_ptr<Store> { return std::make_unique<CloudDriveFakeStore>(); }};
}

} // namespace conformance

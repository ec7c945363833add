// The Google Drive backend on its fake (Drive v3 and the token endpoint on
// www.googleapis.com, over TLS): each drive gets an account of its own and a
// GDriveConnection whose refresh token is in a memory keychain. Items are
// seeded and read back in the fake; ids are looked up there (of several
// items of one name, the one a listing shows). Drive allows several items
// of one name in a folder: a folder made again, a rename onto a taken name
// and an upload without the existing item's id all succeed beside it.
#include "conformance/backend_registry.h"
#include "fakes/fake_gdrive.h"

namespace conformance {

namespace {

class GDriveFakeDrive : public Drive {
public:
    GDriveFakeDrive() {
        fake_.server.set_record_bodies(false);
        // The drive's scratch area is a folder below My Drive's top.
        scratch_ = fake_.add_folder("", "scratch");
        gdrive_ = orbisk_test::make_gdrive_drive(keychain_, fake_, {{"remotePath", "/scratch"}});
        traits.multipart_threshold = 0; // one multipart request whatever the size
        traits.usage_counts_bytes = true;
        traits.download_missing = kResultNotFound;
        traits.unlink_missing = Outcome::Fails;
        traits.unlink_missing_code = kResultNotFound;
        traits.rename_missing = kResultNotFound;
        traits.rename_over_existing = Outcome::Succeeds;
        traits.upload_over_existing = Outcome::Beside; // a new item without the old one's id
        traits.mkdir_existing = Outcome::Succeeds;
        traits.list_missing = Outcome::Succeeds;
    }
    ~GDriveFakeDrive() override { gdrive_.reset(); }

    Connection& connection() override { return *gdrive_; }
    std::string id_of(const std::string& path) override {
        if (path == "/") return "0";
        const std::string id = fake_.id_of("/scratch" + path);
        return id.empty() ? "missing-" + path : id;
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
    orbisk_test::FakeGoogleDrive fake_;
    orbisk_test::MemoryKeychain keychain_;
    std::string scratch_;
    std::unique_ptr<GDriveConnection> gdrive_;
};

class GDriveFakeStore : public Store {
public:
    std::unique_ptr<Drive> connect(std::string&) override { return std::make_unique<GDriveFakeDrive>(); }
};

} // namespace

BackendFactory gdrive_on_fake() {
    return {"GDriveOnFake", [](std::string&) -> std::unique_ptr<Store> { return std::make_unique<GDriveFakeStore>(); }};
}

} // namespace conformance

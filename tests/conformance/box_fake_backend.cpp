// The Box backend on its fake (the API, upload and download hosts and the
// token endpoint over TLS on Box's host names): each drive gets an account
// of its own with a scratch folder that the drive's "remotePath" roots it
// in, and a BoxConnection whose refresh token is in a memory keychain.
// Items are seeded and read back in the fake. Box keeps names unique in a
// folder: a taken name refuses a new folder, a new file and a rename with
// 409, and a delete or rename of a missing id is not found.
#include "conformance/backend_registry.h"
#include "fakes/fake_box.h"

namespace conformance {

namespace {

class BoxFakeDrive : public Drive {
public:
    BoxFakeDrive() {
        fake_.server.set_record_bodies(false);
        scratch_ = fake_.add_folder("0", "scratch");
        box_ = orbisk_test::make_box_drive(keychain_, fake_, {{"remotePath", "/scratch"}});
        traits.multipart_threshold = 0; // one multipart request whatever the size
        traits.usage_counts_bytes = true;
        traits.download_missing = kResultGenericError; // no redirect: no address to read from
        traits.unlink_missing = Outcome::Fails;
        traits.unlink_missing_code = kResultNotFound;
        traits.rename_missing = kResultNotFound;
        traits.rename_over_existing = Outcome::Fails;
        traits.rename_over_existing_code = kResultConflict;
        traits.upload_over_existing = Outcome::Fails; // a new file (no id) onto a taken name
        traits.upload_over_existing_code = kResultConflict;
        traits.mkdir_existing = Outcome::Fails;
        traits.mkdir_existing_code = kResultConflict;
        traits.list_missing = Outcome::Fails;
        traits.list_missing_code = kResultNotFound;
    }
    ~BoxFakeDrive() override { box_.reset(); }

    Connection& connection() override { return *box_; }
    std::string id_of(const std::string& path) override {
        if (path == "/") return "0";
        const std::string id = fake_.id_of("scratch" + path);
        return id.empty() ? "999999999" : id;
    }
    bool seed(const std::string& path, const std::string& bytes) override {
        std::string parent = scratch_;
        const std::vector<std::string> parts = Connection::split(path.substr(1), '/');
        std::string walked = "scratch";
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
        const std::string id = fake_.id_of("scratch" + path);
        if (id.empty()) return std::nullopt;
        return fake_.content(id);
    }

private:
    orbisk_test::FakeBox fake_;
    orbisk_test::MemoryKeychain keychain_;
    std::string scratch_;
    std::unique_ptr<BoxConnection> box_;
};

class BoxFakeStore : public Store {
public:
    std::unique_ptr<Drive> connect(std::string&) override { return std::make_unique<BoxFakeDrive>(); }
};

} // namespace

BackendFactory box_on_fake() {
    return {"BoxOnFake", [](std::string&) -> std::unique_ptr<Store> { return std::make_unique<BoxFakeStore>(); }};
}

} // namespace conformance

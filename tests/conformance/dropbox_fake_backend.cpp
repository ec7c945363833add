// The Dropbox backend on its fake, over TLS on the service's host names: each
// drive gets a fake of its own (an empty account) and a DropboxConnection
// with the account's token in a memory keychain. Objects are seeded and read
// back in the fake's tree directly. Chunks are 5,000,000 bytes so the session
// upload runs with a test-sized file.
#include "conformance/backend_registry.h"
#include "fakes/fake_dropbox.h"

namespace conformance {

namespace {

class DropboxFakeDrive : public Drive {
public:
    DropboxFakeDrive() {
        fake_.accept_token("sl.conformance");
        fake_.server.set_record_bodies(false);
        dropbox_ = orbisk_test::make_dropbox_drive(keychain_, fake_, "sl.conformance");
        dropbox_->chunk_size = 5'000'000;
        // Dropbox answers an operation on a missing path, an existing
        // destination or an existing folder with 409 (a conflict; a delete
        // of a missing path is "not found"), and overwrites on upload.
        traits.multipart_threshold = dropbox_->chunk_size;
        traits.usage_counts_bytes = true;
        traits.download_missing = kResultGenericError;
        traits.unlink_missing = Outcome::Fails;
        traits.unlink_missing_code = kResultNotFound;
        traits.rename_missing = kResultConflict;
        traits.rename_over_existing = Outcome::Fails;
        traits.rename_over_existing_code = kResultConflict;
        traits.upload_over_existing = Outcome::Succeeds;
        traits.mkdir_existing = Outcome::Fails;
        traits.mkdir_existing_code = kResultConflict;
        traits.list_missing = Outcome::Fails;
        traits.list_missing_code = kResultConflict;
    }
    ~DropboxFakeDrive() override { dropbox_.reset(); }

    Connection& connection() override { return *dropbox_; }
    // Paths address folders; a file's id is what downloads name.
    std::string id_of(const std::string& path) override {
        if (path == "/") return path;
        const std::string id = fake_.id_of(path);
        if (id.empty()) return "id:missing";
        return fake_.file(path) ? id : path;
    }
    bool seed(const std::string& path, const std::string& bytes) override { return fake_.put_file(path, bytes); }
    std::optional<std::string> fetch(const std::string& path) override { return fake_.file(path); }

private:
    orbisk_test::FakeDropbox fake_;
    orbisk_test::MemoryKeychain keychain_;
    std::unique_ptr<DropboxConnection> dropbox_;
};

class DropboxFakeStore : public Store {
public:
    std::unique_ptr<Drive> connect(std::string&) override { return std::make_unique<DropboxFakeDrive>(); }
};

} // namespace

BackendFactory dropbox_on_fake() {
    return {"DropboxOnFake", [](std::string&) -> std::unique_ptr<Store> { return std::make_unique<DropboxFakeStore>(); }};
}

} // namespace conformance

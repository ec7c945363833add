// The OneDrive backend on its fake, over TLS on the service's host names with
// the Microsoft token endpoint beside it: each drive gets an account of its
// own (an empty drive) and a OneDriveConnection whose refresh token is in a
// memory keychain. Items are seeded and read back in the fake directly; the
// backend is id-based, so a path's id is looked up there. Session ranges are
// 640 KiB so several ranges run with a test-sized file.
#include "conformance/backend_registry.h"
#include "fakes/fake_onedrive.h"

namespace conformance {

namespace {

class OneDriveFakeDrive : public Drive {
public:
    OneDriveFakeDrive() : account_("onedrive", "onedrive.live.com", "user@example.com") {
        account_.onedrive.server.set_record_bodies(false);
        onedrive_ = orbisk_test::make_onedrive_drive(keychain_, account_);
        onedrive_->chunk_size = 2 * 327'680;
        // Folders are made with "replace" (an existing one is kept), uploads
        // replace; a missing item is 404, a name taken by a move 409.
        traits.multipart_threshold = onedrive_->chunk_size;
        traits.usage_counts_bytes = false;
        traits.download_missing = kResultGenericError;
        traits.unlink_missing = Outcome::Fails;
        traits.unlink_missing_code = kResultNotFound;
        traits.rename_missing = kResultNotFound;
        traits.rename_over_existing = Outcome::Fails;
        traits.rename_over_existing_code = kResultConflict;
        traits.upload_over_existing = Outcome::Succeeds;
        traits.mkdir_existing = Outcome::Succeeds;
        traits.list_missing = Outcome::Fails;
        traits.list_missing_code = kResultNotFound;
    }
    ~OneDriveFakeDrive() override { onedrive_.reset(); }

    Connection& connection() override { return *onedrive_; }
    std::string id_of(const std::string& path) override {
        if (path == "/") return "0";
        const std::string id = account_.onedrive.id_of(path);
        return (id.empty() ? "MISSING" : id) + "|" + orbisk_test::FakeOneDrive::kMeDrive;
    }
    bool seed(const std::string& path, const std::string& bytes) override {
        return !account_.onedrive.put_file(path, bytes).empty();
    }
    std::optional<std::string> fetch(const std::string& path) override { return account_.onedrive.file(path); }

private:
    orbisk_test::FakeMicrosoftAccount account_;
    orbisk_test::MemoryKeychain keychain_;
    std::unique_ptr<OneDriveConnection> onedrive_;
};

class OneDriveFakeStore : public Store {
public:
    std::unique_ptr<Drive> connect(std::string&) override { return std::make_unique<OneDriveFakeDrive>(); }
};

} // namespace

BackendFactory onedrive_on_fake() {
    return {"OneDriveOnFake",
            [](std::string&) -> std::unique_ptr<Store> { return std::make_unique<OneDriveFakeStore>(); }};
}

} // namespace conformance

// The hosted storage service backend on its fake, over TLS on the service's
// host name: each drive gets a fake of its own (an empty account) and a
// QuorvaneConnection with the refresh token in a memory keychain. Objects
// are seeded and read back in the fake's tree directly. The service has no
// search of its own and no usage figures; it refuses a move onto an
// existing item and replaces a file on upload.
#include "conformance/backend_registry.h"
#include "fakes/fake_quorvane.h"

namespace conformance {

namespace {

class QuorvaneFakeDrive : public Drive {
public:
    QuorvaneFakeDrive() {
        fake_.server.set_record_bodies(false);
        drive_ = orbisk_test::make_quorvane_drive(keychain_, fake_);
        traits.searches = false;
        traits.usage_counts_bytes = false;
        traits.rename_missing = kResultNotFound;
        traits.rename_over_existing = Outcome::Fails;
        traits.rename_over_existing_code = kResultConflict;
        traits.upload_over_existing = Outcome::Succeeds;
        traits.mkdir_existing = Outcome::Fails;
        traits.mkdir_existing_code = kResultConflict;
        traits.unlink_missing = Outcome::Fails;
        traits.unlink_missing_code = kResultNotFound;
        traits.list_missing = Outcome::Fails;
        traits.list_missing_code = kResultNotFound;
        traits.download_missing = kResultNotFound;
    }
    ~QuorvaneFakeDrive() override { drive_.reset(); }

    Connection& connection() override { return *drive_; }
    // Items are addressed by path.
    std::string id_of(const std::string& path) override { return path; }
    bool seed(const std::string& path, const std::string& bytes) override { return fake_.put_file(path, bytes); }
    std::optional<std::string> fetch(const std::string& path) override { return fake_.file(path); }

private:
    orbisk_test::FakeQuorvane fake_;
    orbisk_test::MemoryKeychain keychain_;
    std::unique_ptr<QuorvaneConnection> drive_;
};

class QuorvaneFakeStore : public Store {
public:
    std::unique_ptr<Drive> connect(std::string&) override { return std::make_unique<QuorvaneFakeDrive>(); }
};

} // namespace

BackendFactory quorvane_on_fake() {
    return {"QuorvaneOnFake", [](std::string&) -> std::unique_ptr<Store> { return std::make_unique<QuorvaneFakeStore>(); }};
}

} // namespace conformance

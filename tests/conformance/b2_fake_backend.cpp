// The B2 backend on FakeB2Service: a drive is a B2Connection whose root path
// is a bucket of its own on one fake per program; objects are seeded and read
// back through the fake directly. Parts are made small (the fake's minimum
// part size lowered to match), so large files run through the native
// large-file calls in the suite.
#include "conformance/b2_gcs_keychain.h"
#include "conformance/backend_registry.h"
#include "connections/b2_connection.h"
#include "fakes/fake_b2.h"

namespace conformance {

namespace {

constexpr int64_t kTestPartSize = 200'000;

class B2FakeDrive : public Drive {
public:
    B2FakeDrive(orbisk_test::FakeB2Service& fake, std::unique_ptr<B2Connection> b2, std::string bucket)
        : fake_(fake), b2_(std::move(b2)), bucket_(std::move(bucket)) {
        // Uploads and copies replace the current version; a delete of a name
        // that does not list has nothing left to do; mkdir writes a ".bzEmpty"
        // marker that listings show.
        traits.multipart_threshold = b2_->part_size + 1;
        traits.usage_counts_bytes = false;
        traits.download_missing = kResultNotFound;
        traits.unlink_missing = Outcome::Succeeds;
        traits.rename_missing = kResultNotFound;
        traits.rename_over_existing = Outcome::Succeeds;
        traits.upload_over_existing = Outcome::Succeeds;
        traits.mkdir_existing = Outcome::Succeeds;
        traits.list_missing = Outcome::Succeeds;
        traits.listed_folder_marker = ".bzEmpty";
    }

    Connection& connection() override { return *b2_; }
    // Files by their current version's id; folders by path.
    std::string id_of(const std::string& path) override {
        if (path.size() > 1) {
            if (auto v = fake_.current_version(bucket_, path.substr(1))) return v->file_id;
        }
        return path;
    }
    bool seed(const std::string& path, const std::string& bytes) override {
        return !fake_.put_file(bucket_, path.substr(1), bytes).empty();
    }
    std::optional<std::string> fetch(const std::string& path) override {
        return fake_.current_bytes(bucket_, path.substr(1));
    }

private:
    orbisk_test::FakeB2Service& fake_;
    std::unique_ptr<B2Connection> b2_;
    std::string bucket_;
};

class B2FakeStore : public Store {
public:
    B2FakeStore() {
        orbisk_test::FakeB2Service::Limits limits;
        limits.absolute_minimum_part_size = kTestPartSize;
        fake_.set_limits(limits);
    }

    std::unique_ptr<Drive> connect(std::string& why_not) override {
        const std::string bucket = "conformance-" + std::to_string(++drives_);
        fake_.create_bucket(bucket);
        ScopedKeychainStore installed(keychain_);
        auto b2 = orbisk_test::make_b2_drive(fake_, keychain_, {{"remotePath", bucket}});
        if (!b2->is_connected()) {
            why_not = "the B2 fake refused the sign-in";
            return nullptr;
        }
        b2->part_size = kTestPartSize;
        return std::make_unique<B2FakeDrive>(fake_, std::move(b2), bucket);
    }

private:
    orbisk_test::FakeB2Service fake_;
    orbisk::keychain::MemoryStore keychain_;
    int drives_ = 0;
};

} // namespace

BackendFactory b2_on_fake() {
    return {"B2OnFake", [](std::string&) -> std::unique_ptr<Store> { return std::make_unique<B2FakeStore>(); }};
}

} // namespace conformance

// The cloud drive backend on its fake (API, metadata, content and token
// hosts over TLS): each drive gets an account of its own and a
// CloudDriveConnection whose refresh token is in a memory keychain, rooted
// in a folder below the account's top. Nodes are seeded and read back in the
// fake; ids are looked up there. The service refuses a second node of one
// name in a folder (409), so a folder made again, a rename onto a taken name
// and an upload of a new node over an existing name are conflicts; it has no
// search this backend uses.
#include "conformance/backend_registry.h"
#include "conformance/id_tree_fake_drive.h"
#include "fakes/fake_clouddrive.h"

namespace conformance {

namespace {

using CloudDriveFakeDriveBase = IdTreeFakeDrive<orbisk_test::FakeCloudDrive, CloudDriveConnection>;

class CloudDriveFakeDrive : public CloudDriveFakeDriveBase {
public:
    CloudDriveFakeDrive()
        : CloudDriveFakeDriveBase({"", "/scratch", "missing-node"},
                                  [](orbisk_test::MemoryKeychain& keychain, orbisk_test::FakeCloudDrive& fake) {
                                      return orbisk_test::make_clouddrive_drive(keychain, fake, {{"remotePath", "/scratch"}});
                                  }) {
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
};

} // namespace

BackendFactory clouddrive_on_fake() {
    return {"CloudDriveOnFake", [](std::string&) -> std::unique_ptr<Store> {
                return std::make_unique<FreshDriveStore<CloudDriveFakeDrive>>();
            }};
}

} // namespace conformance

// The Box backend on its fake (the API, upload and download hosts and the
// token endpoint over TLS on Box's host names): each drive gets an account
// of its own with a scratch folder that the drive's "remotePath" roots it
// in, and a BoxConnection whose refresh token is in a memory keychain.
// Items are seeded and read back in the fake. Box keeps names unique in a
// folder: a taken name refuses a new folder, a new file and a rename with
// 409, and a delete or rename of a missing id is not found.
#include "conformance/backend_registry.h"
#include "conformance/id_tree_fake_drive.h"
#include "fakes/fake_box.h"

namespace conformance {

namespace {

using BoxFakeDriveBase = IdTreeFakeDrive<orbisk_test::FakeBox, BoxConnection>;

class BoxFakeDrive : public BoxFakeDriveBase {
public:
    BoxFakeDrive()
        : BoxFakeDriveBase({"0", "scratch", "999999999"},
                           [](orbisk_test::MemoryKeychain& keychain, orbisk_test::FakeBox& fake) {
                               return orbisk_test::make_box_drive(keychain, fake, {{"remotePath", "/scratch"}});
                           }) {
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
};

} // namespace

BackendFactory box_on_fake() {
    return {"BoxOnFake", [](std::string&) -> std::unique_ptr<Store> {
                return std::make_unique<FreshDriveStore<BoxFakeDrive>>();
            }};
}

} // namespace conformance

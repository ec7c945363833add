// The Google Drive backend on its fake (Drive v3 and the token endpoint on
// www.googleapis.com, over TLS): each drive gets an account of its own and a
// GDriveConnection whose refresh token is in a memory keychain. Items are
// seeded and read back in the fake; ids are looked up there (of several
// items of one name, the one a listing shows). Drive allows several items
// of one name in a folder: a folder made again, a rename onto a taken name
// and an upload without the existing item's id all succeed beside it.
#include "conformance/backend_registry.h"
#include "conformance/id_tree_fake_drive.h"
#include "fakes/fake_gdrive.h"

namespace conformance {

namespace {

using GDriveFakeDriveBase = IdTreeFakeDrive<orbisk_test::FakeGoogleDrive, GDriveConnection>;

class GDriveFakeDrive : public GDriveFakeDriveBase {
public:
    GDriveFakeDrive()
        : GDriveFakeDriveBase({"", "/scratch", "missing-", true},
                              [](orbisk_test::MemoryKeychain& keychain, orbisk_test::FakeGoogleDrive& fake) {
                                  return orbisk_test::make_gdrive_drive(keychain, fake, {{"remotePath", "/scratch"}});
                              }) {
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
};

} // namespace

BackendFactory gdrive_on_fake() {
    return {"GDriveOnFake", [](std::string&) -> std::unique_ptr<Store> {
                return std::make_unique<FreshDriveStore<GDriveFakeDrive>>();
            }};
}

} // namespace conformance

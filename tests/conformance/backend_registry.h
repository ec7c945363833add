// The backends of the conformance suite: one named factory per backend, each
// starting its store (a peer server on loopback or a fake) once per program
// and handing out drives on it. A drive is a connected backend rooted in a
// scratch area of its own, plus direct access to the store underneath it so
// that tests can seed objects and check what arrived without going through
// the backend under test. The traits say how the store answers where stores
// legitimately differ (whether a delete of a missing object is an error,
// whether a rename onto an existing object replaces it, ...).
//
// A new backend joins the suite with a factory in a file of its own in this
// folder and one entry in conformance_backends() (backend_registry.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connections/connection.h"

namespace conformance {

// How a store answers an operation that some stores refuse and others carry out.
enum class Outcome {
    Succeeds, // the operation is carried out (an existing object is replaced)
    Fails,    // the operation fails with the code given next to it
    Beside,   // the operation succeeds and the new object stands beside the old (several of one name)
};

struct BackendTraits {
    // Upload sizes at and above this go up in parts (0: the backend has no multipart upload).
    int64_t multipart_threshold = 0;
    // Whether usage() reports the bytes held (false: a fixed answer).
    bool usage_counts_bytes = false;
    // A download of a missing object.
    ConnectionResultErrorCode download_missing = kResultNotFound;
    // A delete of a missing object.
    Outcome unlink_missing = Outcome::Fails;
    ConnectionResultErrorCode unlink_missing_code = kResultNotFound;
    // A delete of a missing folder, where it differs from a missing object's
    // (stores whose folders are name prefixes find nothing left to delete).
    std::optional<Outcome> unlink_missing_folder;
    // A rename of a missing object (it must never create the destination).
    ConnectionResultErrorCode rename_missing = kResultNotFound;
    // A rename onto an existing object.
    Outcome rename_over_existing = Outcome::Fails;
    ConnectionResultErrorCode rename_over_existing_code = kResultConflict;
    // An upload onto an existing object.
    Outcome upload_over_existing = Outcome::Succeeds;
    ConnectionResultErrorCode upload_over_existing_code = kResultConflict;
    // A folder made where one exists already.
    Outcome mkdir_existing = Outcome::Fails;
    ConnectionResultErrorCode mkdir_existing_code = kResultConflict;
    // A listing of a folder that does not exist (Succeeds: an empty listing).
    Outcome list_missing = Outcome::Fails;
    ConnectionResultErrorCode list_missing_code = kResultNotFound;
    // Whether searchBucket searches (false: it is refused, or answers "done" at once with no item of the store).
    bool searches = true;
    // Whether objects can be renamed (false: rename always fails with code 0 and changes nothing).
    bool renames = true;
    // The marker file that listings show in every folder mkdir made ("": none).
    std::string listed_folder_marker;
};

// A connected backend on its own scratch area of a running store. Paths given
// to and returned by the helpers are drive paths (beginning with "/"). The
// scratch area is cleared when the drive is dropped.
class Drive {
public:
    virtual ~Drive() = default;
    virtual Connection& connection() = 0;
    // The identifier the backend uses for the drive path (path-based stores:
    // the path itself; id-based stores look it up).
    virtual std::string id_of(const std::string& path) = 0;
    // Places an object in the store directly; false when the store refused.
    virtual bool seed(const std::string& path, const std::string& bytes) = 0;
    // Reads an object from the store directly; nullopt when it is not there.
    virtual std::optional<std::string> fetch(const std::string& path) = 0;

    BackendTraits traits;
};

// A running store. connect() gives a drive on a fresh scratch area, or null
// with the reason in `why_not`.
class Store {
public:
    virtual ~Store() = default;
    virtual std::unique_ptr<Drive> connect(std::string& why_not) = 0;
};

struct BackendFactory {
    std::string name; // a test-name suffix: letters and digits only
    // Starts the store; null with the reason in `why_not` when its peer is missing.
    std::function<std::unique_ptr<Store>(std::string& why_not)> start;
};

// Every backend of the suite.
const std::vector<BackendFactory>& conformance_backends();

// The factories, one per backend (each in its own file here).
BackendFactory s3_on_moto();
BackendFactory swift_on_peer();
BackendFactory swift_keystone_on_peer();
BackendFactory sftp_on_sshd();
BackendFactory webdav_on_apache();
BackendFactory nextcloud_on_fake();
BackendFactory ftp_on_pyftpdlib();
BackendFactory ftp_on_vsftpd();
BackendFactory b2_on_fake();
BackendFactory gcs_on_fake();
BackendFactory dropbox_on_fake();
BackendFactory onedrive_on_fake();
BackendFactory gdrive_on_fake();
BackendFactory box_on_fake();
BackendFactory quorvane_on_fake();
BackendFactory clouddrive_on_fake();

} // namespace conformance

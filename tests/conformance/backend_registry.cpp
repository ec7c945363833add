// The table of backends the conformance suite runs against.
#include "conformance/backend_registry.h"

namespace conformance {

// Gathers the backend factories into one table, built on the first call and kept until the program
// ends, so a pointer to an entry, such as factory_named returns, stays valid between tests.
const std::vector<BackendFactory>& conformance_backends() {
    static const std::vector<BackendFactory> all = {
        s3_on_moto(),
        swift_on_peer(),
        swift_keystone_on_peer(),
        sftp_on_sshd(),
        webdav_on_apache(),
        nextcloud_on_fake(),
        ftp_on_pyftpdlib(),
        ftp_on_vsftpd(),
        b2_on_fake(),
        gcs_on_fake(),
        dropbox_on_fake(),
        onedrive_on_fake(),
        gdrive_on_fake(),
        box_on_fake(),
        quorvane_on_fake(),
        clouddrive_on_fake(),
    };
    return all;
}

} // namespace conformance

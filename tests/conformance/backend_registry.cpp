// The table of backends the conformance suite runs against.
#include "conformance/backend_registry.h"

namespace conformance {

const std::vector<BackendFactory>& conformance_backends() {
    static const std::vector<BackendFactory> all = {
        s3_on_moto(),
        dropbox_on_fake(),
        onedrive_on_fake(),
        gdrive_on_fake(),
    };
    return all;
}

} // namespace conformance

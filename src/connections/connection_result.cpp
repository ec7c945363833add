// The HTTP-status-to-code mapping of ConnectionResult.
#include "connections/connection_result.h"

// Sorts a status into one result code; the named cases are tried before the 5xx range, so 600 is a
// network failure, 503 a server error, 418 generic.
ConnectionResultErrorCode result_code_for_status(int status) {
    if (status < 299) return kResultSuccess;
    switch (status) {
    case 403: return kResultForbidden;
    case 404: return kResultNotFound;
    case 409:
    case 412: return kResultConflict;
    case 423: return kResultLocked;
    case 429: return kResultRateLimited;
    case 600: return kResultNetworkFailure;
    default: break;
    }
    if (status >= 500 && status <= 599) return kResultServerError;
    return kResultGenericError;
}

// The SMB drive of a stand-alone engine: no backend of ours serves it. The
// share is handed to the desktop's user-level client, GVfs (`gio mount`),
// which needs no root and no kernel CIFS; the password travels on gio's
// standard input only, never on a command line, in the environment or a log.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace kvfs_smb {

// The smb:// URL of a host text: "\\server\share" (UNC) becomes
// "smb://server/share", remaining backslashes become "/", blanks "%20".
std::string smb_url(const std::string& host);

// GVfs's local path of a mounted share from the text `gio info` prints
// (its "local path: " line); "" when there is none.
std::string local_path_from_info(const std::string& info);

// Asks for the password ("KESTRUNE_AUTH_PASSWORD:<user>" on standard output,
// one line on standard input), mounts the share of options "host" with
// options "username" and "domain", and reports the outcome for options "id":
// "KESTRUNE_CLAIM_MOUNTPOINT:<pid>:<local path>" and
// "KESTRUNE_CONNECT_PROGRESS:drive_connected", or
// "KESTRUNE_CONNECT_FAILURE:<status>". Returns gio's exit status (0 mounted).
int mount_smb(std::map<std::string, std::string> options, std::chrono::milliseconds limit = std::chrono::seconds(60));

} // namespace kvfs_smb

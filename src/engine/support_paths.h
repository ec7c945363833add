// The folders every part of Orbisk agrees on: the support folder with the
// connections file and the drives' cache folders, the folder under which the
// file manager shows drives, a drive's folder there, and the engine's fixed
// root folder of the application's mode. Each is computed here only, from
// HOME and XDG_DATA_HOME, so a test can run the whole system in a temporary home.
// Also the engine's own support and caches folders (C linkage, exported) and
// the check whether a FUSE mount can work on this machine.
#pragma once

#include <string>

namespace orbisk::paths {

// $XDG_DATA_HOME/Orbisk, or $HOME/.local/share/Orbisk when XDG_DATA_HOME is
// unset, empty or not absolute.
std::string support_folder();

// <support folder>/favorites.json: the JSON array of connection records.
std::string connections_file();

// $HOME/CloudStorage: where the file manager shows the drives.
std::string cloud_storage_folder();

// $HOME/CloudStorage/Orbisk-<name without blanks>. A "/" in the name becomes
// "_" so the name always stays one path component.
std::string drive_folder(const std::string& name);

// The engine's mount path in the application's mode: a fixed folder under the
// support folder ("engine-root", or "engine-root-2" for the drive argument
// "Quorvane2"). Every engine of the application shares it: the command server
// marks it with the root item's id and the cache database names its cache
// files under it. The folder is created with mode 0700 when missing.
std::string application_mount_folder(const std::string& drive_argument);

// Creates a folder and its missing parents with the given mode; an existing
// folder is fine. Returns 0 or a negative errno value.
int make_private_folder(const std::string& path, unsigned mode = 0700);

// $XDG_DATA_HOME/Kestrune/ and $XDG_CACHE_HOME/Kestrune/ (XDG defaults
// ~/.local/share and ~/.cache), with the trailing "/". Nothing is created;
// whoever creates them uses mode 0700.
std::string kestrune_support_directory();
std::string kestrune_caches_directory();
// A copy of the text made with malloc, for C callers who free() it.
char* new_c_string(const std::string& text);

// What the FUSE check looks at; the defaults are the machine's own.
struct FuseCheckInputs {
    std::string fusermount = "/usr/bin/fusermount3";
    std::string device = "/dev/fuse";
    // The effective user id; -1 means geteuid().
    long euid = -1;
};

// 0 when a FUSE mount can work: the mount helper exists and is set-user-id
// root (or we are root), and the device can be opened for reading and
// writing. Otherwise a negative errno value and one log line naming the
// Debian package to install. Installs nothing, asks nothing.
int check_fuse_permissions(const FuseCheckInputs& inputs = {});

} // namespace orbisk::paths

extern "C" {
// New strings of the two folders above; the caller frees them with free().
char* KestruneSupportDirectory(void);
char* KestruneCachesDirectory(void);
// check_fuse_permissions() with the machine's own paths.
int KVFSCheckPermissions(void);
}

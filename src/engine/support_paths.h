// The folders every part of Orbisk agrees on: the support folder with the
// connections file and the drives' cache folders, the folder under which the
// file manager shows drives, a drive's folder there, and the engine's fixed
// root folder of the application's mode. Each is computed here only, from
// HOME and XDG_DATA_HOME, so a test can run the whole system in a temporary home.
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

} // namespace orbisk::paths

// The file-manager actions of the user: one script per offered action in
// $XDG_DATA_HOME/nautilus/scripts/Orbisk/ (Nautilus' Scripts menu) and one
// service menu, $XDG_DATA_HOME/kio/servicemenus/orbisk-actions.desktop
// (Dolphin's context menu, in an "Orbisk" submenu). Each runs
// `<program> --action <identifier> -- <the selected paths>`; the paths
// travel only as arguments, never through a shell's parsing, and the
// program's path is quoted for sh and for the Exec key.
//
// Safe forms: a file of the user's own at one of these names (one without
// our mark) is kept and reported; no symbolic link is followed or replaced,
// neither a file nor any folder below $XDG_DATA_HOME; files are
// written to a temporary name beside them and renamed into place, so
// installing again replaces ours in one step and changes nothing else.
// An install is all or nothing: a place it may not write (a symbolic link,
// an unreadable file) stops it before any file is written.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orbisk::fpui {

// The line that marks a file as ours.
inline constexpr const char* kInstallerMark = "Made by orbisk-fileprovider-ui --install-actions";

struct InstallReport {
    bool ok = true;
    std::vector<std::string> written, removed, kept;  // paths
    std::string error;                                // when !ok
};

// $XDG_DATA_HOME when absolute, else $HOME/.local/share when HOME is
// absolute, else empty: then installing and removing are refused.
std::filesystem::path userDataFolder();

InstallReport installActions(const std::filesystem::path& program);
InstallReport removeActions();

// `text` as one sh word: in single quotes, each quote written as '\''.
std::string shellQuoted(const std::string& text);
// `text` as one argument of a desktop entry's Exec key, escaped for the
// key's value as well (backslashes doubled, "%" as "%%").
std::string execQuoted(const std::string& text);

} // namespace orbisk::fpui

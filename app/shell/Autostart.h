// "Open at login": the XDG autostart entry of the application,
// $XDG_CONFIG_HOME/autostart/orbisk.desktop (~/.config/autostart when the
// variable is unset or not absolute). The entry's presence is the preference,
// so a user who removes it by hand turns the preference off; it is off until
// the user turns it on.
#pragma once

#include <filesystem>
#include <string>

namespace orbisk::app::autostart {

// Where the entry lives.
std::filesystem::path entryPath();

// Whether the entry is there.
bool enabled();

// The entry's text for the program at `program` (an absolute path).
std::string entryText(const std::string& program);

// Writes the entry (naming `program`, by default this running program) or
// removes it; "" on success, else why not.
std::string setEnabled(bool on, const std::string& program = "");

} // namespace orbisk::app::autostart

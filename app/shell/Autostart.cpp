// The autostart entry's path, text and writing (see Autostart.h). The entry
// is written to a temporary file beside it and renamed, so a session that
// starts meanwhile never reads half an entry.
#include "app/shell/Autostart.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <system_error>

#include "platform/defaults/defaults.h"

namespace orbisk::app::autostart {

namespace {

// A path as an Exec argument: quoted, with the characters the desktop entry
// format escapes inside quotes escaped (its backslashes doubled once more by
// the string escaping of the value).
std::string quotedArgument(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        if (c == '\\') quoted += "\\\\\\";
        quoted += c;
    }
    return quoted + "\"";
}

std::string runningProgram() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("orbisk") : self.string();
}

} // namespace

std::filesystem::path entryPath() { return defaults::Defaults::config_home() / "autostart" / "orbisk.desktop"; }

bool enabled() {
    std::error_code ec;
    return std::filesystem::is_regular_file(entryPath(), ec);
}

std::string entryText(const std::string& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Orbisk\n"
           "Comment=Mount the cloud-storage drives at login\n"
           "Exec=" + quotedArgument(program) + "\n"
           "Icon=orbisk\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::string setEnabled(bool on, const std::string& program) {
    const std::filesystem::path path = entryPath();
    std::error_code ec;
    if (!on) {
        std::filesystem::remove(path, ec);
        return ec ? "Cannot remove " + path.string() + ": " + ec.message() : "";
    }
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return "Cannot create " + path.parent_path().string() + ": " + ec.message();
    const std::filesystem::path temporary = path.string() + ".tmp";
    // Checked at the close, where a full disk shows: the entry is only
    // replaced by a whole text.
    std::ofstream out(temporary, std::ios::trunc);
    out << entryText(program.empty() ? runningProgram() : program);
    out.close();
    if (!out) {
        std::filesystem::remove(temporary, ec);
        return "Cannot write " + temporary.string();
    }
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return "Cannot write " + path.string();
    }
    return "";
}

} // namespace orbisk::app::autostart

// Installs and removes the file-manager actions (see Installer.h).
#include "fileprovider-ui/Installer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileprovider-ui/ActionItems.h"

namespace fs = std::filesystem;

namespace orbisk::fpui {

namespace {

constexpr const char* kScriptsFolder = "nautilus/scripts/Orbisk";
constexpr const char* kServiceMenu = "kio/servicemenus/orbisk-actions.desktop";

constexpr const char* kNoHome =
    "neither HOME nor XDG_DATA_HOME names an absolute folder; nothing was written";

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Makes each folder below `base` down to base/relative that is missing (mode
// 0700 for new ones); refuses a symbolic link or non-folder on the way.
bool makeFolders(const fs::path& base, const fs::path& relative, std::string* error) {
    fs::path at = base;
    auto check = [&](const fs::path& p, bool create) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT || !create) return *error = errnoText(p.string()), false;
            if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return *error = errnoText(p.string()), false;
            if (::lstat(p.c_str(), &st) != 0) return *error = errnoText(p.string()), false;
        }
        if (S_ISLNK(st.st_mode)) return *error = p.string() + " is a symbolic link; nothing was written", false;
        if (!S_ISDIR(st.st_mode)) return *error = p.string() + " is not a folder", false;
        return true;
    };
    // The data folder itself is the user's choice, wherever it points.
    std::error_code ec;
    fs::create_directories(at, ec);
    if (!fs::is_directory(at, ec)) return *error = at.string() + " is not a folder", false;
    for (const auto& part : relative) {
        at /= part;
        if (!check(at, true)) return false;
    }
    return true;
}

// What is at `p`: nothing, our file, the user's file, or something refused.
enum class Existing { none, ours, users, refused };
Existing existing(const fs::path& p, std::string* error) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? Existing::none : (*error = errnoText(p.string()), Existing::refused);
    if (S_ISLNK(st.st_mode)) return *error = p.string() + " is a symbolic link; it was left alone", Existing::refused;
    if (!S_ISREG(st.st_mode)) return Existing::users;
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return *error = errnoText(p.string()), Existing::refused;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    const std::string head(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return head.find(kInstallerMark) != std::string::npos ? Existing::ours : Existing::users;
}

// One file to install: where it goes, what it holds, its mode.
struct Planned {
    fs::path path;
    std::string text;
    mode_t mode;
    fs::path temporary;  // set once written
    bool existed = false;
};

fs::path temporaryFor(const fs::path& p) { return p.parent_path() / ("." + p.filename().string() + ".orbisk-new"); }

// Writes `text` with `mode` to `p`'s temporary name beside it.
bool writeTemporary(Planned& file, std::string* error) {
    const fs::path temporary = temporaryFor(file.path);
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return *error = errnoText(temporary.string()), false;
    const bool written = ::write(fd, file.text.data(), file.text.size()) == static_cast<ssize_t>(file.text.size()) &&
                         ::fchmod(fd, file.mode) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        *error = errnoText(temporary.string());
        ::unlink(temporary.c_str());
        return false;
    }
    file.temporary = temporary;
    return true;
}

// Installs every file of `plan` or none: each place is checked first (a file
// of the user's is kept and left out, anything refused stops the install
// before a byte is written), then each file is written beside its place and
// only once all are written are they renamed into place. A rename that fails
// takes back the new files already placed.
void writeAll(std::vector<Planned> plan, InstallReport& report) {
    std::vector<Planned> files;
    std::vector<std::string> kept;
    for (Planned& file : plan) {
        std::string error;
        switch (existing(file.path, &error)) {
        case Existing::users: kept.push_back(file.path.string()); continue;
        case Existing::refused: report.ok = false; report.error = error + "; nothing was written"; return;
        case Existing::ours: file.existed = true; break;
        case Existing::none: break;
        }
        files.push_back(std::move(file));
    }
    auto dropTemporaries = [&files] {
        for (const Planned& f : files)
            if (!f.temporary.empty()) ::unlink(f.temporary.c_str());
    };
    for (Planned& file : files) {
        std::string error;
        if (!writeTemporary(file, &error)) {
            dropTemporaries();
            report.ok = false;
            report.error = error + "; nothing was written";
            return;
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (::rename(files[i].temporary.c_str(), files[i].path.c_str()) == 0) continue;
        report.ok = false;
        report.error = errnoText(files[i].path.string());
        for (std::size_t j = 0; j < i; ++j)
            if (!files[j].existed) ::unlink(files[j].path.c_str());
        for (std::size_t j = i; j < files.size(); ++j) ::unlink(files[j].temporary.c_str());
        return;
    }
    for (const Planned& f : files) report.written.push_back(f.path.string());
    report.kept = std::move(kept);
}

void removeFile(const fs::path& p, InstallReport& report) {
    std::string error;
    switch (existing(p, &error)) {
    case Existing::none: return;
    case Existing::users: report.kept.push_back(p.string()); return;
    case Existing::refused: report.ok = false; report.error = error; return;
    case Existing::ours: break;
    }
    if (::unlink(p.c_str()) != 0) {
        report.ok = false;
        report.error = errnoText(p.string());
        return;
    }
    report.removed.push_back(p.string());
}

std::string fullIdentifier(const ActionKind& k) { return std::string(kActionPrefix) + k.identifier; }

std::string scriptText(const fs::path& program, const ActionKind& k) {
    return "#!/bin/sh\n# " + std::string(kInstallerMark) + "\nexec " + shellQuoted(program.string()) + " --action " +
           shellQuoted(fullIdentifier(k)) + " -- \"$@\"\n";
}

std::string actionKey(const ActionKind& k) { return std::string("orbisk") + k.identifier; }

std::string serviceMenuText(const fs::path& program) {
    std::string actions, sections;
    for (const ActionKind& k : actionKinds()) {
        if (!k.offered) continue;
        actions += actionKey(k) + ";";
        sections += "\n[Desktop Action " + actionKey(k) + "]\nName=" + k.title + "\nIcon=orbisk\nExec=" +
                    execQuoted(program.string()) + " --action " + fullIdentifier(k) + " -- %F\n";
    }
    // Dolphin reads the actions whatever the entry's type; as a hidden
    // application entry (its own Exec the URL action) the file is also a
    // valid desktop entry for every other reader.
    return "# " + std::string(kInstallerMark) +
           "\n[Desktop Entry]\nType=Application\nName=Orbisk\nNoDisplay=true\nIcon=orbisk\nExec=" +
           execQuoted(program.string()) + " --action " + std::string(kActionPrefix) +
           "GenerateURL -- %F\nMimeType=application/octet-stream;\n"
           "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\nX-KDE-Submenu=Orbisk\nActions=" +
           actions + "\n" + sections;
}

} // namespace

fs::path userDataFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') return data;
    // Never the working folder: a home that is not an absolute path is none.
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return {};
    return fs::path(home) / ".local" / "share";
}

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string execQuoted(const std::string& text) {
    // The Exec key's own quoting: inside double quotes, '"', '`', '$' and
    // '\' take a backslash.
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // Then the value's escapes: "\\" for a backslash, "%%" for a percent.
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

InstallReport installActions(const fs::path& program) {
    InstallReport report;
    const std::string p = program.string();
    if (!program.is_absolute() || p.find_first_of("\n\r") != std::string::npos || p.find('\0') != std::string::npos) {
        report.ok = false;
        report.error = "the program's path must be absolute and on one line";
        return report;
    }
    const fs::path base = userDataFolder();
    if (base.empty()) {
        report.ok = false;
        report.error = kNoHome;
        return report;
    }
    std::string error;
    if (!makeFolders(base, kScriptsFolder, &error) || !makeFolders(base, fs::path(kServiceMenu).parent_path(), &error)) {
        report.ok = false;
        report.error = error;
        return report;
    }
    std::vector<Planned> plan;
    for (const ActionKind& k : actionKinds())
        if (k.offered) plan.push_back({base / kScriptsFolder / k.title, scriptText(program, k), 0755, {}});
    plan.push_back({base / kServiceMenu, serviceMenuText(program), 0755, {}});
    writeAll(std::move(plan), report);
    return report;
}

InstallReport removeActions() {
    InstallReport report;
    const fs::path base = userDataFolder();
    if (base.empty()) {
        report.ok = false;
        report.error = kNoHome;
        return report;
    }
    // Nothing is made here: a missing folder has nothing of ours.
    auto folderSafe = [&](const fs::path& relative) {
        fs::path at = base;
        for (const auto& part : relative) {
            at /= part;
            struct stat st{};
            if (::lstat(at.c_str(), &st) != 0) return false;
            if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
                report.ok = false;
                report.error = at.string() + " is a symbolic link or no folder; nothing was removed";
                return false;
            }
        }
        return true;
    };
    if (folderSafe(kScriptsFolder)) {
        for (const ActionKind& k : actionKinds()) removeFile(base / kScriptsFolder / k.title, report);
        ::rmdir((base / kScriptsFolder).c_str());  // only when nothing else is left in it
    }
    if (report.ok && folderSafe(fs::path(kServiceMenu).parent_path())) removeFile(base / kServiceMenu, report);
    return report;
}

} // namespace orbisk::fpui

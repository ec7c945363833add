// The shared folder paths of Orbisk, computed from HOME and XDG_DATA_HOME.
#include "engine/support_paths.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orbisk::paths {

namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string home_folder() {
    std::string home = env_or_empty("HOME");
    if (!home.empty()) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

} // namespace

std::string support_folder() {
    std::string data_home = env_or_empty("XDG_DATA_HOME");
    // The base directory specification ignores relative paths.
    if (data_home.empty() || data_home.front() != '/') data_home = without_trailing_slash(home_folder()) + "/.local/share";
    return without_trailing_slash(data_home) + "/Orbisk";
}

std::string connections_file() { return support_folder() + "/favorites.json"; }

std::string cloud_storage_folder() { return without_trailing_slash(home_folder()) + "/CloudStorage"; }

std::string drive_folder(const std::string& name) {
    std::string component;
    for (char c : name) {
        if (c == ' ') continue;
        component += (c == '/' || c == '\0') ? '_' : c;
    }
    return cloud_storage_folder() + "/Orbisk-" + component;
}

std::string application_mount_folder(const std::string& drive_argument) {
    const std::string folder = support_folder() + (drive_argument == "Quorvane2" ? "/engine-root-2" : "/engine-root");
    make_private_folder(folder, 0700);
    return folder;
}

int make_private_folder(const std::string& path, unsigned mode) {
    if (path.empty()) return -EINVAL;
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return -errno;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -errno;
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

} // namespace orbisk::paths

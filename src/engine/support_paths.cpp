// The shared folder paths of Orbisk, computed from HOME and the XDG
// variables, and the check whether a FUSE mount can work.
#include "engine/support_paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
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
    // getpwuid returns storage that a later call may overwrite; the return copies the text into a
    // string at once.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// "/home/a//" becomes "/home/a", while a lone "/" stays, so the root folder never turns into an
// empty path.
std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// An XDG base folder: the variable when it holds an absolute path (the base
// directory specification ignores relative ones), else $HOME/<fallback>.
std::string xdg_folder(const char* variable, const char* fallback) {
    std::string folder = env_or_empty(variable);
    // With XDG_DATA_HOME=data and HOME=/home/a/ the result is /home/a/.local/share; the home
    // folder loses its slash first so that none is doubled.
    if (folder.empty() || folder.front() != '/') folder = without_trailing_slash(home_folder()) + "/" + fallback;
    return without_trailing_slash(folder);
}

// Takes a positive errno value and returns it negated, so a caller can log and return in one
// statement. The value is passed by copy, so writing the log cannot change it.
int fuse_check_failed(int error, const std::string& what) {
    std::cerr << "FUSE mounts cannot work: " << what << " (install the Debian package \"fuse3\")" << std::endl;
    return -error;
}

} // namespace

// A malloc'd copy for the C callers, who free it.
char* new_c_string(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    // The extra byte takes the terminating null that c_str() guarantees. When malloc fails the
    // caller gets a null pointer.
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

std::string kestrune_support_directory() { return xdg_folder("XDG_DATA_HOME", ".local/share") + "/Kestrune/"; }

std::string kestrune_caches_directory() { return xdg_folder("XDG_CACHE_HOME", ".cache") + "/Kestrune/"; }

int check_fuse_permissions(const FuseCheckInputs& inputs) {
    const long euid = inputs.euid >= 0 ? inputs.euid : static_cast<long>(::geteuid());
    // Root can mount without the helper, so only other users need it checked; the device is tested
    // for both.
    if (euid != 0) {
        struct stat st {};
        if (::stat(inputs.fusermount.c_str(), &st) != 0) return fuse_check_failed(errno, inputs.fusermount + " is missing");
        // Mode 4755 owned by root passes. Mode 0755 lacks the set-user-id bit and 4750 the execute
        // bit for others, so both end in -EPERM.
        if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & S_ISUID) == 0 || (st.st_mode & S_IXOTH) == 0)
            return fuse_check_failed(EPERM, inputs.fusermount + " is not a set-user-id root program");
    }
    // Really opening the device covers a missing node as well as denied access, and errno tells
    // which; the descriptor is only a probe and is closed at once.
    const int fd = ::open(inputs.device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return fuse_check_failed(errno, inputs.device + " cannot be opened");
    ::close(fd);
    return 0;
}

std::string support_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share") + "/Orbisk"; }

std::string connections_file() { return support_folder() + "/favorites.json"; }

std::string cloud_storage_folder() { return without_trailing_slash(home_folder()) + "/CloudStorage"; }

std::string drive_folder(const std::string& name) {
    std::string component;
    // "My Drive/A" gives "MyDrive_A". A null character is replaced too, since it would end the
    // path early in C calls.
    for (char c : name) {
        if (c == ' ') continue;
        component += (c == '/' || c == '\0') ? '_' : c;
    }
    return cloud_storage_folder() + "/Orbisk-" + component;
}

std::string application_mount_folder(const std::string& drive_argument) {
    const std::string folder = support_folder() + (drive_argument == "Quorvane2" ? "/engine-root-2" : "/engine-root");
    // Repeated calls are fine: an existing folder is accepted, and its mode is left as it is.
    make_private_folder(folder, 0700);
    return folder;
}

int make_private_folder(const std::string& path, unsigned mode) {
    if (path.empty()) return -EINVAL;
    std::string partial;
    std::size_t pos = 0;
    // Creates one level per round, parents first. For "/a/b" the search starts behind the leading
    // slash, so the rounds make "/a" and then, once no slash is left, the whole "/a/b". The mode
    // applies only to folders created here and is still narrowed by the umask.
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return -errno;
    }
    struct stat st {};
    // mkdir reports EEXIST for a plain file too, so only this check proves that the path ends in a
    // folder.
    if (::stat(path.c_str(), &st) != 0) return -errno;
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

} // namespace orbisk::paths

// The C caller owns the result and releases it with free(); it is null when memory runs out.
extern "C" char* KestruneSupportDirectory(void) { return orbisk::paths::new_c_string(orbisk::paths::kestrune_support_directory()); }

extern "C" char* KestruneCachesDirectory(void) { return orbisk::paths::new_c_string(orbisk::paths::kestrune_caches_directory()); }

extern "C" int KVFSCheckPermissions(void) { return orbisk::paths::check_fuse_permissions(); }

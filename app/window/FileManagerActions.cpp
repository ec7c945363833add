// Local paths of remote items, the check for runnable files, and the
// reveal and open of a path through the workspace layer (see ContentView.h).
#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/window/ContentView.h"
#include "core/mime_types.h"
#include "platform/dispatch/dispatch.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/workspace/workspace.h"

namespace orbisk::app {

namespace {

// `folder` followed by the components of `relative`, each a safe name;
// empty components ("a//b", a leading or trailing "/") are skipped.
std::optional<std::string> joinSafely(std::string folder, const std::string& relative) {
    // Traced on "a//b": "a" is appended, the empty part at index 2 is skipped, "b" is appended,
    // then at becomes 5, past the size of 4, and the loop ends.
    std::size_t at = 0;
    while (at <= relative.size()) {
        // With no further "/", find gives npos, which min turns into the end of the text, so the
        // last component is taken like the others.
        const std::size_t end = std::min(relative.find('/', at), relative.size());
        const std::string part = relative.substr(at, end - at);
        if (!part.empty()) {
            // One refused component refuses the whole path; a shortened path would name a
            // different item.
            if (!fileprovider::isSafeName(part)) return std::nullopt;
            folder += "/" + part;
        }
        at = end + 1;
    }
    return folder;
}

// The drive's folder, or none when its name gives none.
std::optional<std::string> driveRoot(const Drive& drive) {
    const std::string root = fileprovider::driveFolder(drive.name()).string();
    if (root.empty()) return std::nullopt;
    return root;
}

// Passes on a path only when it lies under root, comparing text alone. The "/" added to root
// matters: with root "/x/Drive", "/x/Drive2/a" does not count as below it. Root itself is refused
// too, so an empty relative path never yields the drive's own folder.
std::optional<std::string> strictlyBelow(const std::string& root, std::optional<std::string> path) {
    if (!path || *path == root || path->rfind(root + "/", 0) != 0) return std::nullopt;
    return path;
}

std::string lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

// ---- local paths -------------------------------------------------------------

std::optional<std::string> bucketItemPath(const Drive& drive, const std::string& bucket, const std::string& relative) {
    const auto root = driveRoot(drive);
    if (!root) return std::nullopt;
    std::string folder = *root;
    // Without a remote path the buckets are the first level of the drive's folder; with one,
    // relative starts directly at the root and bucket is not used. The bucket is checked as a
    // single name here, since joinSafely would split it at a "/".
    if (drive.remotePath().empty()) {
        if (!fileprovider::isSafeName(bucket)) return std::nullopt;
        folder += "/" + bucket;
    }
    return strictlyBelow(*root, joinSafely(folder, relative));
}

std::optional<std::string> driveItemPath(const Drive& drive, const std::string& drivePath) {
    const auto root = driveRoot(drive);
    if (!root) return std::nullopt;
    // An empty drivePath, or one of slashes only, joins to the root and so gives none.
    return strictlyBelow(*root, joinSafely(*root, drivePath));
}

// Tries three tests in turn: the suffix list, the MIME type of the suffix, then the first bytes.
// stat follows symbolic links, so a link is judged by its target, while the name tested is the
// link's own.
bool isRunnableFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // By name: the types a desktop runs or installs.
    const std::string name = lower(path.substr(path.rfind('/') + 1));
    const auto dot = name.rfind('.');
    // The dot stays in the suffix, as the list and the MIME table are keyed with it:
    // "Setup.tar.EXE" gives ".exe".
    const std::string suffix = dot == std::string::npos ? std::string() : name.substr(dot);
    static const char* const kRunnable[] = {
        ".desktop", ".sh",  ".bash", ".zsh", ".csh",  ".ksh",      ".fish", ".command", ".py",  ".pyw",
        ".pl",      ".rb",  ".php",  ".lua", ".tcl",  ".exe",      ".com",  ".bat",     ".cmd", ".msi",
        ".jar",     ".run", ".bin",  ".elf", ".out",  ".appimage", ".ps1",  ".vbs",     ".wsf", ".scr",
        ".deb",     ".rpm", ".apk",  ".so",  ".flatpakref", ".snap", ".kwinscript",
    };
    for (const char* s : kRunnable)
        if (suffix == s) return true;
    if (!suffix.empty()) {
        auto type = mime_types_by_extension.find(suffix);
        if (type != mime_types_by_extension.end()) {
            // These are searched for anywhere in the type, so the part before its "/" does not
            // matter.
            static const char* const kTypes[] = {"x-msdownload", "x-sh", "x-csh", "java-archive", "x-python",
                                                 "x-perl",       "x-executable", "x-msdos-program", "x-shellscript"};
            for (const char* t : kTypes)
                if (type->second.find(t) != std::string::npos) return true;
        }
    }
    // By content: executables, scripts and desktop entries whatever their name.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char head[4096];
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n <= 0) return false;
    const std::string start(head, static_cast<std::size_t>(n));
    // The literal is split because "E" is a hex digit and would otherwise be read as part of the
    // \x7f escape. rfind with position 0 tests only for a prefix.
    if (start.rfind("\x7f" "ELF", 0) == 0 || start.rfind("#!", 0) == 0 || start.rfind("MZ", 0) == 0) return true;
    // A desktop entry: its group header on a line of its own, after blank
    // lines and comments.
    return start.find("[Desktop Entry]") != std::string::npos;
}

// ---- FileManagerActions ------------------------------------------------------

void FileManagerActions::setProblem(std::string text) {
    // Observers are told before the value changes; both calls in perform arrive here on the main
    // queue.
    objectWillChange();
    problem_ = std::move(text);
}

// Works in three hops: after kDelay the target is resolved on the main queue, the file is checked
// and shown off it, and a failure returns to the main queue. The target is asked late, so it
// answers for the state at that moment.
void FileManagerActions::perform(Action action, std::function<std::optional<std::string>()> target) {
    // The blocks hold a bare this, so this token must be tested before a member is touched. The
    // tests run on the main queue, and rely on the object being destroyed there too.
    std::weak_ptr<int> alive = alive_;
    dispatch::main_queue().after(kDelay, [this, alive, action, target = std::move(target)] {
        if (alive.expired()) return;
        const std::optional<std::string> path = target ? target() : std::nullopt;
        if (!path) {
            setProblem("The item has no file on this computer: its connection is gone, or its name or its "
                       "bucket's cannot be a local file name.");
            return;
        }
        // Copied here so that the work block reads no members away from the main queue.
        auto reveal = revealPath;
        auto open = openPath;
        auto work = [this, alive, action, path = *path, reveal, open] {
            std::string said;
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) {
                said = "\"" + path + "\" is not there. The drive may not be mounted yet, or the item has gone.";
            } else {
                // A runnable file asked to be opened is shown in its folder instead, so a click
                // does not start it.
                const bool revealInstead = action == Action::open && isRunnableFile(path);
                std::string error;
                const bool done = action == Action::reveal || revealInstead
                                      ? (reveal ? reveal(path, &error) : workspace::reveal(path, &error))
                                      : (open ? open(path, &error)
                                              : workspace::open_and_check(path, &error, kOpenStatusWait));
                if (!done)
                    said = "\"" + path + "\" could not be shown" + (error.empty() ? std::string(".") : ": " + error);
            }
            // Success reports nothing and leaves an earlier problem text as it was.
            if (said.empty()) return;
            dispatch::main_queue().async([this, alive, said] {
                if (!alive.expired()) setProblem(said);
            });
        };
        if (background) background(std::move(work));
        else dispatch::global_queue(dispatch::Priority::default_).async(std::move(work));
    });
}

} // namespace orbisk::app

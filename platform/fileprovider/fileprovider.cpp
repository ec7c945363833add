// Pages, errors, the manager's temporary folder and the shared folders of the
// File Provider interfaces.
#include "platform/fileprovider/fileprovider.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orbisk::fileprovider {

namespace fs = std::filesystem;

Error serverUnreachableError() { return Error{kFileProviderErrorDomain, kErrorServerUnreachable, {}, {}}; }

Error errorForNonExistentItem(const ItemIdentifier& identifier) {
    return Error{kFileProviderErrorDomain, kErrorNoSuchItem, "no such item", identifier};
}

Error posixError(int errnum, std::string message) {
    return Error{kPosixErrorDomain, errnum, std::move(message), {}};
}

int errnoFor(const Error& error) {
    if (error.domain == kPosixErrorDomain && error.code > 0) return error.code;
    if (error.domain == kFileProviderErrorDomain) {
        switch (error.code) {
        case kErrorNoSuchItem: return ENOENT;
        case kErrorNotAuthenticated: return EACCES;
        case kErrorFilenameCollision: return EEXIST;
        default: return EIO;
        }
    }
    return EIO;
}

std::shared_ptr<BasicItem> BasicItem::copyOf(const Item& item) {
    auto copy = std::make_shared<BasicItem>();
    copy->identifier = item.itemIdentifier();
    copy->parent = item.parentItemIdentifier();
    copy->name = item.filename();
    copy->type = item.contentType();
    copy->size = item.documentSize();
    copy->modified = item.contentModificationDate();
    copy->lastUsed = item.lastUsedDate();
    copy->flags = item.fileSystemFlags();
    copy->mode = item.permissions();
    copy->caps = item.capabilities();
    return copy;
}

// The initial pages are fixed texts of their own; they never collide with an
// offset token, which is always exactly 8 bytes.
Page Page::initialPageSortedByDate() { return Page{"NSFileProviderInitialPageSortedByDate"}; }
Page Page::initialPageSortedByName() { return Page{"NSFileProviderInitialPageSortedByName"}; }

std::optional<std::filesystem::path> Progress::fileURL() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_;
}

void Progress::setFileURL(std::filesystem::path file) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        file_ = std::move(file);
    }
    changed();
}

void Progress::setChangeHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    onChange_ = handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
}

void Progress::changed() {
    std::shared_ptr<const std::function<void()>> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = onChange_;
    }
    if (handler) (*handler)();
}

Page Page::fromOffset(std::int64_t offset) {
    std::string bytes(8, '\0');
    auto u = static_cast<std::uint64_t>(offset);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((u >> (8 * i)) & 0xff);
    return Page{bytes};
}

std::int64_t Page::toInt64() const {
    if (*this == initialPageSortedByDate() || *this == initialPageSortedByName()) return 0;
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < 8 && i < data.size(); ++i)
        u |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    return static_cast<std::int64_t>(u);
}

std::variant<fs::path, Error> Manager::temporaryDirectory() const {
    if (temp_.empty()) return posixError(ENOENT, "no temporary folder");
    std::error_code ec;
    fs::create_directories(temp_, ec);
    if (ec) return posixError(ec.value(), "cannot create " + temp_.string());
    if (!fs::is_directory(fs::symlink_status(temp_))) return posixError(ENOTDIR, temp_.string() + " is no folder");
    ::chmod(temp_.c_str(), 0700);
    return temp_;
}

std::shared_ptr<Manager> Manager::forDomain(const Domain& domain) {
    return std::make_shared<Manager>(domain, domainFolder(domain.identifier) / "tmp");
}

namespace {
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}
fs::path home() {
    std::string h = env("HOME");
    return h.empty() ? fs::path("/") : fs::path(h);
}
} // namespace

fs::path supportFolder() {
    std::string data = env("XDG_DATA_HOME");
    // The XDG rules ignore a relative value.
    if (data.empty() || data.front() != '/') return home() / ".local" / "share" / "Orbisk";
    return fs::path(data) / "Orbisk";
}

fs::path cloudStorageFolder() { return home() / "CloudStorage"; }

fs::path driveFolder(const std::string& connectionName) {
    std::string name;
    for (char c : connectionName)
        if (c != ' ') name += c;
    std::string component = "Orbisk-" + name;
    if (!isSafeName(component)) return {};
    return cloudStorageFolder() / component;
}

std::string safeFolderName(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        out += ok ? static_cast<char>(c) : '_';
    }
    if (out.size() > 200) out.resize(200);
    if (out.empty() || out == "." || out == "..") out = "_" + out;
    return out;
}

fs::path domainFolder(const std::string& domainIdentifier) {
    return supportFolder() / "FileProvider" / safeFolderName(domainIdentifier);
}

bool isSafeName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

namespace {

// True when `file` steps up with "..": folding that away by its text would
// drop the link it may step up from, so only the full resolution decides.
bool stepsUp(const fs::path& file) {
    for (const fs::path& part : file)
        if (part == "..") return true;
    return false;
}

// The common case without resolving `file` link by link: `file` names a path
// below `folder` (without "..") whose components below the folder are
// no links, or are missing from some point on. `decided` is false when a
// component is a link or cannot be looked at, and the full resolution decides.
bool lexicallyInside(const fs::path& base, const fs::path& folder, const fs::path& file, bool& decided) {
    decided = false;
    if (stepsUp(file)) return false;
    const fs::path rel = file.lexically_normal().lexically_relative(folder.lexically_normal());
    if (rel.empty() || rel == "." || *rel.begin() == "..") return false;
    fs::path at = base;
    for (const fs::path& part : rel) {
        if (part.empty() || part == ".") continue;
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            break; // the rest does not exist: nothing below can lead out
        }
        if (S_ISLNK(st.st_mode)) return false;
    }
    decided = true;
    return true;
}

// Whether `path` is absolute and plain: no "." or ".." part, no doubled
// or trailing slash (so its text is its lexically normal form).
bool plainPath(std::string_view path) {
    if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
    for (std::size_t at = 1; at <= path.size();) {
        std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

// `file` relative to `folder`, or empty when it does not lie below it (or
// names it). Plain texts are cut apart as they are (the usual case, without
// building a path per part); others take their lexically normal forms.
fs::path relativeBelow(const fs::path& folder, const fs::path& file) {
    const std::string& f = folder.native();
    const std::string& p = file.native();
    if (plainPath(f) && plainPath(p)) {
        if (p.size() > f.size() + 1 && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/')
            return fs::path(p.substr(f.size() + 1));
        return {};
    }
    if (stepsUp(file)) return {};
    fs::path rel = file.lexically_normal().lexically_relative(folder.lexically_normal());
    if (rel.empty() || rel == "." || *rel.begin() == "..") return {};
    return rel;
}

// The usual case in four calls: `file` names an existing path below
// `folder`, without "..", that the kernel reaches from the folder
// without a link on the way and without leaving it. Any other outcome (a
// link, a missing part, a kernel without openat2) leaves it to the checks
// below.
bool openedBeneath(const fs::path& folder, const fs::path& file) {
    const fs::path rel = relativeBelow(folder, file);
    if (rel.empty()) return false;
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    ::close(dir);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
}

// The real path of `folder`: realpath(3) when it exists (the usual case, one
// pass over its components instead of a look at every leading part before
// the resolution), else the weak resolution of the parts that exist.
fs::path realFolder(const fs::path& folder, std::error_code& ec) {
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        fs::path resolved(real);
        std::free(real);
        ec.clear();
        return resolved;
    }
    return fs::weakly_canonical(folder, ec);
}

} // namespace

bool isStrictlyInside(const fs::path& folder, const fs::path& file) {
    if (openedBeneath(folder, file)) return true;
    std::error_code ec;
    fs::path base = realFolder(folder, ec);
    if (ec) return false;
    bool decided = false;
    const bool inside = lexicallyInside(base, folder, file, decided);
    if (decided) return inside;
    fs::path real = fs::weakly_canonical(file, ec);
    if (ec) return false;
    auto b = base.begin(), r = real.begin();
    for (; b != base.end(); ++b, ++r)
        if (r == real.end() || *b != *r) return false;
    return r != real.end();
}

} // namespace orbisk::fileprovider

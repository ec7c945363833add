// The File Provider interfaces: what a replicated extension offers (item
// lookup, enumeration, fetch, create, modify, delete) and what the host that
// plays the system's part hands it (observers, pages, anchors, progress,
// domains and the per-domain manager with its temporary folder).
//
// Completions and observer calls may come from any thread, once each.
// Items are immutable once handed over; they travel as shared pointers so a
// completion can hand back the very object it was given.
//
// Also here: the folders every part of the system shares (support folder,
// cloud-storage folder, a drive's folder), computed from HOME and XDG_*.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orbisk::fileprovider {

using Date = std::chrono::system_clock::time_point;

// ---- identifiers -----------------------------------------------------------

using ItemIdentifier = std::string;
inline const ItemIdentifier kRootContainerItemIdentifier = "NSFileProviderRootContainerItemIdentifier";
inline const ItemIdentifier kWorkingSetContainerItemIdentifier = "NSFileProviderWorkingSetContainerItemIdentifier";
inline const ItemIdentifier kTrashContainerItemIdentifier = "NSFileProviderTrashContainerItemIdentifier";

// ---- errors ----------------------------------------------------------------

inline const std::string kFileProviderErrorDomain = "NSFileProviderErrorDomain";
inline const std::string kPosixErrorDomain = "NSPOSIXErrorDomain";

enum FileProviderErrorCode : int {
    kErrorNotAuthenticated = -1000,
    kErrorServerUnreachable = -1004,
    kErrorNoSuchItem = -1005,
    kErrorFilenameCollision = -1001,
    kErrorCannotSynchronize = -2005,
};

struct Error {
    std::string domain;
    int code = 0;
    std::string message;      // for people; may be empty
    ItemIdentifier identifier;  // the item the error is about, when there is one

    bool is(const std::string& d, int c) const { return domain == d && code == c; }
};

Error serverUnreachableError();
// The error for an identifier that names no item.
Error errorForNonExistentItem(const ItemIdentifier& identifier);
Error posixError(int errnum, std::string message = {});
// The errno a file system reports for an error (EIO when nothing closer fits).
int errnoFor(const Error& error);

// ---- item properties -------------------------------------------------------

enum ItemCapabilities : std::uint32_t {
    kAllowsReading = 1,
    kAllowsWriting = 2,
    kAllowsReparenting = 4,
    kAllowsRenaming = 8,
    kAllowsTrashing = 16,
    kAllowsDeleting = 32,
    kAllowsAll = 63,
    kAllowsEvicting = 64,
};

enum FileSystemFlags : std::uint32_t {
    kUserExecutable = 1,
    kUserReadable = 2,
    kUserWritable = 4,
    kHidden = 8,
    kPathExtensionHidden = 16,
};

enum class ContentType { content, directory };

// The fields of an item that a modification changed (or that stay pending).
enum ItemFields : std::uint32_t {
    kFieldContents = 1u << 0,
    kFieldFilename = 1u << 1,
    kFieldParentItemIdentifier = 1u << 2,
    kFieldLastUsedDate = 1u << 3,
    kFieldTagData = 1u << 4,
    kFieldFavoriteRank = 1u << 5,
    kFieldCreationDate = 1u << 6,
    kFieldContentModificationDate = 1u << 7,
    kFieldFileSystemFlags = 1u << 8,
    kFieldExtendedAttributes = 1u << 9,
};
using ItemFieldSet = std::uint32_t;

struct ItemVersion {
    std::string contentVersion;
    std::string metadataVersion;
    bool operator==(const ItemVersion&) const = default;
};

using UserInfoValue = std::variant<std::string, long long>;
using UserInfo = std::map<std::string, UserInfoValue>;
using DecorationIdentifier = std::string;

// One item as the host sees it. Every property has a default so a simple
// template item need only say what it knows.
class Item {
public:
    virtual ~Item() = default;
    virtual ItemIdentifier itemIdentifier() const = 0;
    virtual ItemIdentifier parentItemIdentifier() const = 0;
    virtual std::string filename() const = 0;
    virtual std::uint32_t capabilities() const { return kAllowsAll; }
    virtual ContentType contentType() const { return ContentType::content; }
    virtual std::uint32_t fileSystemFlags() const { return kUserReadable | kUserWritable; }
    // The whole permission bits (07777) a program set on the item, when
    // they are kept: the host shows them as they are, where the flags above
    // only say readable, writable and executable.
    virtual std::optional<std::uint32_t> permissions() const { return std::nullopt; }
    virtual std::optional<std::int64_t> documentSize() const { return std::nullopt; }
    virtual std::optional<std::int64_t> childItemCount() const { return std::nullopt; }
    virtual std::optional<Date> creationDate() const { return std::nullopt; }
    virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
    virtual std::optional<Date> lastUsedDate() const { return std::nullopt; }
    virtual std::optional<std::string> tagData() const { return std::nullopt; }
    virtual std::map<std::string, std::string> extendedAttributes() const { return {}; }
    virtual ItemVersion itemVersion() const { return {}; }
    virtual std::optional<std::string> symlinkTargetPath() const { return std::nullopt; }
    virtual UserInfo userInfo() const { return {}; }
    virtual std::optional<std::vector<DecorationIdentifier>> decorations() const { return std::nullopt; }
};

// A plain item with stored properties: what the host passes as the template
// of a creation or as the changed item of a modification.
class BasicItem : public Item {
public:
    ItemIdentifier identifier;
    ItemIdentifier parent;
    std::string name;
    ContentType type = ContentType::content;
    std::optional<std::int64_t> size;
    std::optional<Date> modified;
    std::optional<Date> lastUsed;
    std::uint32_t flags = kUserReadable | kUserWritable;
    std::optional<std::uint32_t> mode;  // see permissions()
    std::uint32_t caps = kAllowsAll;

    ItemIdentifier itemIdentifier() const override { return identifier; }
    ItemIdentifier parentItemIdentifier() const override { return parent; }
    std::string filename() const override { return name; }
    std::uint32_t capabilities() const override { return caps; }
    ContentType contentType() const override { return type; }
    std::uint32_t fileSystemFlags() const override { return flags; }
    std::optional<std::uint32_t> permissions() const override { return mode; }
    std::optional<std::int64_t> documentSize() const override { return size; }
    std::optional<Date> creationDate() const override { return modified; }
    std::optional<Date> contentModificationDate() const override { return modified; }
    std::optional<Date> lastUsedDate() const override { return lastUsed; }

    // A copy of any item's stored properties.
    static std::shared_ptr<BasicItem> copyOf(const Item& item);
};

using ItemPtr = std::shared_ptr<const Item>;

// ---- progress --------------------------------------------------------------

// Units of work done, shared between the operation and whoever watches it.
//
// A fetch may also name the file it is writing while it runs (fileURL): a
// file written in order from its first byte, so that at any moment its size
// is how much of the contents has arrived; the completion still hands over
// the whole file. A watcher may read the arrived bytes before then.
class Progress {
public:
    explicit Progress(std::int64_t total = 0) : total_(total) {}
    std::int64_t totalUnitCount() const { return total_.load(); }
    void setTotalUnitCount(std::int64_t v) { total_.store(v); }
    std::int64_t completedUnitCount() const { return completed_.load(); }
    void setCompletedUnitCount(std::int64_t v) {
        completed_.store(v);
        changed();
    }

    std::optional<std::filesystem::path> fileURL() const;
    void setFileURL(std::filesystem::path file);
    // Called after every change of the completed count or the file, on the
    // thread that made it; replaces the handler set before (none: nothing).
    void setChangeHandler(std::function<void()> handler);

private:
    void changed();

    std::atomic<std::int64_t> total_;
    std::atomic<std::int64_t> completed_{0};
    mutable std::mutex mutex_;  // guards the members below
    std::optional<std::filesystem::path> file_;
    std::shared_ptr<const std::function<void()>> onChange_;
};
using ProgressPtr = std::shared_ptr<Progress>;

// ---- pages and anchors -----------------------------------------------------

// A page token: opaque bytes the enumerator hands out and gets back.
struct Page {
    std::string data;
    bool operator==(const Page&) const = default;

    static Page initialPageSortedByDate();
    static Page initialPageSortedByName();
    // The page whose data is the 8 bytes of `offset`, least significant first.
    static Page fromOffset(std::int64_t offset);
    // The offset a page stands for: 0 for both initial pages; otherwise the
    // first 8 bytes, least significant first (missing high bytes are 0).
    std::int64_t toInt64() const;
};

struct SyncAnchor {
    std::string data;
    bool operator==(const SyncAnchor&) const = default;
};

// ---- enumeration -----------------------------------------------------------

class EnumerationObserver {
public:
    virtual ~EnumerationObserver() = default;
    virtual void didEnumerateItems(std::vector<ItemPtr> items) = 0;
    // Ends the page; `nextPage` is the token of the following page, if any.
    virtual void finishEnumerating(std::optional<Page> nextPage) = 0;
    virtual void finishEnumeratingWithError(Error error) = 0;
    // The page size the observer would like (absent: the enumerator chooses).
    virtual std::optional<std::int64_t> suggestedPageSize() const { return std::nullopt; }
};

class ChangeObserver {
public:
    virtual ~ChangeObserver() = default;
    virtual void didUpdateItems(std::vector<ItemPtr> items) = 0;
    virtual void didDeleteItems(std::vector<ItemIdentifier> identifiers) = 0;
    virtual void finishEnumeratingChanges(SyncAnchor anchor, bool moreComing) = 0;
    virtual void finishEnumeratingWithError(Error error) = 0;
};

class Enumerator {
public:
    virtual ~Enumerator() = default;
    virtual void invalidate() = 0;
    virtual void enumerateItems(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
    virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) = 0;
    virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) = 0;
};

// ---- domains and the manager -----------------------------------------------

struct Domain {
    std::string identifier;
    std::string displayName;
    bool operator==(const Domain&) const = default;
};

// The system's side of one domain: today only its temporary folder, a folder
// of the host's that the extension may use for downloads and staged uploads.
class Manager {
public:
    Manager(Domain domain, std::filesystem::path temporaryDirectory)
        : domain_(std::move(domain)), temp_(std::move(temporaryDirectory)) {}
    // The manager of a domain, with its temporary folder in the support
    // folder (see domainFolder).
    static std::shared_ptr<Manager> forDomain(const Domain& domain);

    const Domain& domain() const { return domain_; }
    // Creates the folder (mode 0700) when needed; an error when it cannot.
    std::variant<std::filesystem::path, Error> temporaryDirectory() const;

private:
    Domain domain_;
    std::filesystem::path temp_;
};

// ---- the extension ---------------------------------------------------------

using ItemCompletion = std::function<void(ItemPtr item, std::optional<Error> error)>;
using FetchCompletion =
    std::function<void(std::optional<std::filesystem::path> file, ItemPtr item, std::optional<Error> error)>;
using ChangeCompletion =
    std::function<void(ItemPtr item, ItemFieldSet stillPending, bool shouldFetchContent, std::optional<Error> error)>;
using DeleteCompletion = std::function<void(std::optional<Error> error)>;

// The operations a replicated extension answers. The file that a fetch hands
// back belongs to the caller from then on, which removes it when done.
class ReplicatedExtension {
public:
    virtual ~ReplicatedExtension() = default;
    virtual void invalidate() = 0;
    virtual ProgressPtr item(const ItemIdentifier& identifier, ItemCompletion completion) = 0;
    virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container) = 0;
    virtual ProgressPtr fetchContents(const ItemIdentifier& identifier, std::optional<ItemVersion> version,
                                      FetchCompletion completion) = 0;
    // The file at `contents` keeps its bytes until the completion runs (the
    // host writes a handed-over file no more before then: a later change goes
    // to a copy of its own), so an extension may take it by a hard link.
    virtual ProgressPtr createItem(ItemPtr itemTemplate, ItemFieldSet fields,
                                   std::optional<std::filesystem::path> contents, ChangeCompletion completion) = 0;
    virtual ProgressPtr modifyItem(ItemPtr item, ItemVersion baseVersion, ItemFieldSet changedFields,
                                   std::optional<std::filesystem::path> contents, ChangeCompletion completion) = 0;
    virtual ProgressPtr deleteItem(const ItemIdentifier& identifier, ItemVersion baseVersion, bool recursive,
                                   DeleteCompletion completion) = 0;
};

// ---- shared folders --------------------------------------------------------

// $XDG_DATA_HOME/Orbisk (default $HOME/.local/share/Orbisk).
std::filesystem::path supportFolder();
// $HOME/CloudStorage
std::filesystem::path cloudStorageFolder();
// $HOME/CloudStorage/Orbisk-<name without blanks>; a name that would not make
// one safe folder name (a "/" or NUL in it, or nothing left) gives "".
std::filesystem::path driveFolder(const std::string& connectionName);
// A folder name made from a domain identifier: anything but letters, digits,
// ".", "-" and "_" becomes "_"; never "", "." or "..".
std::string safeFolderName(const std::string& text);
// The domain's own folder below the support folder: FileProvider/<safe id>.
std::filesystem::path domainFolder(const std::string& domainIdentifier);

// A name that may become one component of a local path: not empty, not "."
// or "..", no "/" and no NUL, at most 255 bytes.
bool isSafeName(const std::string& name);

// True when `file` lies strictly inside `folder` once both are resolved
// (links followed, "." and ".." folded).
bool isStrictlyInside(const std::filesystem::path& folder, const std::filesystem::path& file);

} // namespace orbisk::fileprovider

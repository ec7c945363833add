// The host: a FUSE file system (libfuse3 low-level API) over one domain's
// replicated extension. It plays the system's part: every lookup, listing,
// attribute read, open, read, create, write, rename, deletion and time or
// mode change becomes one of the extension's operations, and the host waits
// for the completion, however long the extension takes, up to a time limit.
//
// - Completions may come from any thread; a completion that comes after its
//   request timed out is dropped harmlessly.
// - The time limit counts from the last sign of life: a request whose
//   progress advances keeps its deadline moving (long downloads).
// - Listings have no time limit: a slow store is waited for, and the wait
//   ends only when the program's request is interrupted or on unmount.
// - A folder's listing answers lookups in it for the cache time; lookups
//   that find it run out share one new listing of the folder.
// - A file opened for reading is read while its contents arrive (when the
//   extension names the file it writes them into, in order): a read past
//   the arrived bytes waits for them; a failed fetch fails such reads with
//   EIO. A writable open of it waits for the whole contents first.
// - Writes go to files the host owns (the staging folder) and are handed to
//   the extension when the file is closed; a failed upload fails close().
//   The store keeps an item's contents as they were until then: an overwrite
//   or a cut reaches it whole, at close. A file one of whose writes to the
//   staging folder failed is never handed over (close() fails, the item
//   keeps its contents).
// - A file created through the mount is the host's own until its first
//   close (or fsync) creates the item with its contents: lookups and
//   listings show it meanwhile, nothing of it reaches the store before, and
//   one removed or renamed over before then never does. A create of a name
//   that exists opens that item instead.
// - An open file whose name is removed or replaced goes on for its
//   descriptors (reads, writes, fstat, cuts), as on a local disk; nothing of
//   it reaches the store any more.
// - New names must be UTF-8 (EILSEQ), at most 255 bytes (ENAMETOOLONG);
//   links are refused (EPERM).
// - A rename onto an existing item never removes that item before the moved
//   one is in its place; a rename the extension answers with the item
//   unchanged fails with EIO (an extension's EXDEV for a folder it cannot
//   move as a whole reaches the caller, which then copies and deletes).
// - Fetched files belong to the host once handed over; it opens and removes
//   them at once, so nothing is left behind.
// - Names that cannot be one path component ("/", NUL, ".", ".."), names
//   that repeat within a folder and children that claim a container's own
//   identifier never appear in the mount.
// - Extended attributes "user.orbisk.decorations" (JSON array),
//   "user.orbisk.userinfo" (JSON object) and "user.orbisk.capabilities"
//   (decimal) expose what the item says; an item without decorations has
//   no decorations attribute. "user.orbisk.identifier" is the item's
//   identifier and "user.orbisk.domain" the domain served (when given).
// - Changes made elsewhere reach the kernel: the folders in use are asked
//   for their changes at a bounded interval and after each local change, and
//   the entries and attributes of added, changed and deleted items are
//   invalidated (see host_changes.h).
// - A folder whose capabilities lack writing (a read-only root) refuses new,
//   removed and renamed entries with EACCES, also for root.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/fileprovider/fileprovider.h"

namespace orbisk::fileprovider {

struct HostOptions {
    std::filesystem::path mountPoint;
    // Where the host stages written files; created with mode 0700.
    std::filesystem::path stagingFolder;
    // Where the bytes of new files whose store still failed when the host
    // stopped are kept (mode 0700); empty: "Not stored" beside the staging
    // folder.
    std::filesystem::path keptFolder;
    // When set, a fetched file must lie inside this folder (the domain's
    // temporary folder); anything else is refused.
    std::filesystem::path fetchFolder;
    // Longest wait for a completion without any progress.
    std::chrono::milliseconds requestTimeout{60'000};
    // How long a folder listing answers lookups and the kernel keeps
    // attributes (seconds).
    double cacheSeconds = 1.0;
    // How often the folders in use (listed lately) are asked for changes made
    // elsewhere (also at once after each local change); 0: never.
    std::chrono::milliseconds changeInterval{2'000};
    std::string fsName = "orbisk";
    // The domain served, shown as each item's "user.orbisk.domain".
    std::string domainIdentifier;
    unsigned maxThreads = 16;
};

class Host {
public:
    Host(std::shared_ptr<ReplicatedExtension> extension, HostOptions options);
    ~Host();  // unmounts
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Mounts at the mount point and serves requests on threads of its own.
    std::optional<Error> mount();
    // Unmounts and waits until the request loop has ended. Safe to repeat.
    void unmount();
    // Blocks until the mount ends (unmounted here or from outside).
    void wait();
    bool mounted() const;
    // Inodes the host keeps (the root included): those the kernel holds
    // lookups of, and items it was handed without one yet.
    std::size_t nodeCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// True when `path` is a mount point in this process's mount table.
bool isMountPoint(const std::filesystem::path& path);

} // namespace orbisk::fileprovider

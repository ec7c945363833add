// KestruneFileProvider: the replicated extension of one File Provider domain.
// It keeps no storage logic: every request becomes a command to the drive's
// engine through the messaging client, and the engine's records become items.
// It holds the domain's drive id, whether the root is writable, the temporary
// folder and two expiring caches: folder listings and single items, both
// keyed by drive id, "-" and the item identifier's text.
//
// Every local change (and every change seen elsewhere) empties both caches;
// a listing asked before that and answered after it may show what was
// before, so it is stored only when no emptying came between its asking and
// its answer. Lock order: the provider's cache mutex, then a cache's own.
//
// Each fetch downloads into a folder of its own inside the temporary folder.
// A folder whose fetch handed its file over is kept for a later fetch, so a
// run of small fetches does not make and remove a folder tree for each file;
// the idle folders are guarded by their own mutex, taken inside no other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fileprovider/ExpiringCache.h"
#include "fileprovider/KestruneFileProviderItem.h"
#include "fileprovider/KvClient.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/oslog/oslog.h"

namespace orbisk::kestrune {

using ItemList = std::vector<ItemRef>;

// What a domain identifier says: "com.tarnwell." name "." id "." "ro"|"rw",
// read from its end. An identifier without any dot names no drive.
struct DomainParts {
    std::string driveId;
    bool writableRoot = false;
};
DomainParts parseDomainIdentifier(const std::string& identifier);

// The extension's one log handle.
const orbisk::oslog::Logger& extensionLogger();

// How long listing and item cache entries live.
inline constexpr std::chrono::milliseconds kCacheLifetime{10'000};

class KestruneFileProvider final : public fp::ReplicatedExtension,
                                   public std::enable_shared_from_this<KestruneFileProvider> {
public:
    // The provider of `domain`; `manager` defaults to the domain's own.
    static std::shared_ptr<KestruneFileProvider> create(const fp::Domain& domain, std::shared_ptr<KvClient> client,
                                                        std::shared_ptr<fp::Manager> manager = nullptr);

    // Fields, written only while the provider is made.
    std::shared_ptr<ExpiringCache<ItemList>> storage;
    std::shared_ptr<ExpiringCache<ItemRef>> itemStorage;
    std::optional<std::filesystem::path> tempURL;
    bool writableRoot = false;
    std::string domain;

    KvClient& client() const { return *client_; }
    // Empties the listing cache, then the item cache.
    void emptyCaches();
    // Counts the emptyings of the caches; taken before a listing is asked.
    std::uint64_t cacheGeneration() const;
    // Stores the listing of `container` and each of its items, unless the
    // caches were emptied after `generation` was taken. False when not stored.
    bool cacheListing(std::uint64_t generation, const fp::ItemIdentifier& container,
                      const std::shared_ptr<const ItemList>& list);

    void invalidate() override;
    fp::ProgressPtr item(const fp::ItemIdentifier& identifier, fp::ItemCompletion completion) override;
    std::shared_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container) override;
    fp::ProgressPtr fetchContents(const fp::ItemIdentifier& identifier, std::optional<fp::ItemVersion> version,
                                  fp::FetchCompletion completion) override;
    fp::ProgressPtr createItem(fp::ItemPtr itemTemplate, fp::ItemFieldSet fields,
                               std::optional<std::filesystem::path> contents, fp::ChangeCompletion completion) override;
    fp::ProgressPtr modifyItem(fp::ItemPtr item, fp::ItemVersion baseVersion, fp::ItemFieldSet changedFields,
                               std::optional<std::filesystem::path> contents, fp::ChangeCompletion completion) override;
    fp::ProgressPtr deleteItem(const fp::ItemIdentifier& identifier, fp::ItemVersion baseVersion, bool recursive,
                               fp::DeleteCompletion completion) override;

    ~KestruneFileProvider() override;

    // A folder of its own for one fetch: an idle one, or a new one.
    struct FetchFolder {
        std::filesystem::path path;
        int uses = 0;  // fetches it served before this one
    };
    std::optional<FetchFolder> takeFetchFolder(std::error_code& ec);
    // Hands back the folder of a fetch whose file was moved out of it: it
    // is kept for a later fetch, or removed once it served enough of them
    // (the empty folders of the fetched paths stay in it until then).
    void returnFetchFolder(FetchFolder folder);

private:
    explicit KestruneFileProvider(std::shared_ptr<KvClient> client) : client_(std::move(client)) {}
    std::shared_ptr<KvClient> client_;
    mutable std::mutex cacheMutex_;  // guards cacheGeneration_ and the check-and-store
    std::uint64_t cacheGeneration_ = 0;
    std::mutex fetchFoldersMutex_;  // guards idleFetchFolders_
    std::vector<FetchFolder> idleFetchFolders_;
};

// A new text that no other call of this process or any other gives.
std::string uniqueText();

} // namespace orbisk::kestrune

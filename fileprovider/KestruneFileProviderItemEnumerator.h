// KestruneFileProviderItemEnumerator: lists one container page by page (the
// whole list from the provider's listing cache or from the engine, cut into
// pages whose tokens are offsets) and answers change enumeration, each with a
// freshly drawn sync anchor.
//
// Change enumeration of a folder (not the working set or the trash) asks the
// engine for the folder's children afresh and reports them all as updated
// items, in one call, also when there are none (the observer can tell what
// was added, changed or removed by comparing); the caches then hold that
// listing (unless they were emptied while it was asked, see the provider).
// It then reports the deletions the engine has noticed anywhere in
// the drive. When the engine cannot be reached, no update is reported and
// both caches are emptied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fileprovider/KestruneFileProvider.h"

namespace orbisk::kestrune {

// The page size when the observer suggests none, or one below 1.
inline constexpr std::int64_t kDefaultPageSize = 200;

class KestruneFileProviderItemEnumerator final : public fp::Enumerator,
                                                 public std::enable_shared_from_this<KestruneFileProviderItemEnumerator> {
public:
    std::string domain;
    fp::ItemIdentifier itemID = fp::kWorkingSetContainerItemIdentifier;
    fp::Date start;
    bool writableRoot = false;
    std::string name;
    std::shared_ptr<KestruneFileProvider> provider;

    KestruneFileProviderItemEnumerator();

    void invalidate() override;
    void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page page) override;
    void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) override;
    void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override;

private:
    // The items of an engine's listing asked at cache `generation`, stored in
    // both caches unless they were emptied since; nothing when the text is
    // no listing.
    std::shared_ptr<const ItemList> storeListing(const std::string& text, std::uint64_t generation);
    void reportCurrentChildren(const std::string& text, std::uint64_t generation,
                               const std::shared_ptr<fp::ChangeObserver>& observer);
    void reportDeletions(KvClient& client, const std::shared_ptr<fp::ChangeObserver>& observer);
    void pageStep(const ItemList& list, const fp::Page& page, const std::shared_ptr<fp::EnumerationObserver>& observer);
};

// `length` characters drawn from letters and digits with the system's random source.
std::string randomString(std::size_t length);
fp::SyncAnchor newSyncAnchor();

} // namespace orbisk::kestrune

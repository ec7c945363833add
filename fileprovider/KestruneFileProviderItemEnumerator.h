// KestruneFileProviderItemEnumerator: lists one container page by page (the
// whole list from the provider's listing cache or from the engine, cut into
// pages whose tokens are offsets) and answers change enumeration with the
// deletions the engine reports, each with a freshly drawn sync anchor.
#pragma once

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
    void pageStep(const ItemList& list, const fp::Page& page, const std::shared_ptr<fp::EnumerationObserver>& observer);
};

// `length` characters drawn from letters and digits with the system's random source.
std::string randomString(std::size_t length);
fp::SyncAnchor newSyncAnchor();

} // namespace orbisk::kestrune

// The enumerator: paged listing through the provider's listing cache, change
// enumeration (the container's current children and the engine's deletions),
// and sync anchors.
//
// A listing that fails (no engine, no answer that is a list) is reported to
// the observer as an error and never cached; only a real list is stored.
#include "fileprovider/KestruneFileProviderItemEnumerator.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <random>

#include "platform/clock/clock.h"

namespace orbisk::kestrune {

namespace {
const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::optional<nlohmann::json> parseReply(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// The end of the JSON value that starts at `at` inside an array: the comma
// or closing bracket after it at the array's own depth (text.size() when
// there is none). Strings are skipped whole, escapes included.
std::size_t valueEnd(const std::string& text, std::size_t at) {
    int depth = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at)
                if (text[at] == '\\') ++at;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0) return at;
            --depth;
        } else if (c == ',' && depth == 0) {
            return at;
        }
    }
    return text.size();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Hands each element of a JSON array text to `take`, one at a time, so
// that a listing of many items is never held as one JSON tree. `take` gets
// the text from the element on and answers how many bytes the element took,
// or 0 when it cannot tell; it then gets the element's text alone and
// answers 0 when that is no JSON value. False when the text is not a
// well-formed array (nothing is handed then but what came before the
// fault); JSON null counts as an empty array.
bool forEachElement(const std::string& text, const std::function<std::size_t(std::string_view, bool alone)>& take) {
    std::size_t at = 0;
    while (at < text.size() && isBlank(text[at])) ++at;
    if (at == text.size() || text[at] != '[') {
        auto whole = parseReply(text);
        if (!whole || !(whole->is_null() || whole->is_array())) return false;
        if (whole->is_array())
            for (const auto& element : *whole)
                if (take(element.dump(), true) == 0) return false;
        return true;
    }
    ++at;
    std::size_t first = at;
    while (first < text.size() && isBlank(text[first])) ++first;
    bool closed = first < text.size() && text[first] == ']';
    if (closed) at = first + 1;
    while (!closed) {
        std::size_t end = at + take(std::string_view(text).substr(at), false);
        if (end == at) {
            end = valueEnd(text, at);
            if (end == text.size()) return false;
            if (take(std::string_view(text).substr(at, end - at), true) == 0) return false;
        }
        if (end >= text.size() || (text[end] != ',' && text[end] != ']')) return false;
        closed = text[end] == ']';
        at = end + 1;
    }
    for (; at < text.size(); ++at)
        if (!isBlank(text[at])) return false;
    return true;
}

// How many items the JSON array text may make at most: each is an object,
// which opens with a brace (0 when the text is no array). A listing's items
// are then stored without the list growing by doubling, which for a moment
// holds it twice over.
std::size_t elementCount(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size() && isBlank(text[at])) ++at;
    if (at == text.size() || text[at] != '[') return 0;
    return static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), '{'));
}

std::string describe(const ItemList& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += list[i]->name();
    }
    return out + "]";
}
} // namespace

std::string randomString(std::size_t length) {
    std::random_device rd;
    std::uniform_int_distribution<int> pick(0, 61);
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) out += kAlphabet[pick(rd)];
    return out;
}

fp::SyncAnchor newSyncAnchor() { return fp::SyncAnchor{randomString(5)}; }

KestruneFileProviderItemEnumerator::KestruneFileProviderItemEnumerator() : start(orbisk::clock().wall_now()) {}

void KestruneFileProviderItemEnumerator::invalidate() { std::cout << "invalidate enumerator" << std::endl; }

void KestruneFileProviderItemEnumerator::enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer,
                                                        fp::Page page) {
    extensionLogger()("enumerateItems(for: %{public}s", itemID);
    if (itemID == fp::kTrashContainerItemIdentifier || itemID == fp::kWorkingSetContainerItemIdentifier) {
        observer->finishEnumerating(std::nullopt);
        return;
    }
    const std::string key = domain + "-" + itemID;
    if (provider && provider->storage) {
        provider->storage->removeExpired();
        if (auto cached = provider->storage->share(key)) {
            pageStep(*cached, page, observer);
            return;
        }
    }
    extensionLogger()("call out to enumerateion: %{public}s", itemID);
    if (!provider) {
        observer->finishEnumeratingWithError(fp::serverUnreachableError());
        return;
    }
    auto self = shared_from_this();
    const auto generation = provider->cacheGeneration();
    provider->client().enumerateItemsJSON(itemID, "", domain, [self, page, observer, generation](
                                                                  const std::string& text, const KvClientResult&) {
        extensionLogger()("enumerateItems handler - (for: %{public}s", self->itemID);
        auto list = self->storeListing(text, generation);
        if (!list) {
            // No engine, or a folder it could not list: an error, not an
            // empty folder, and nothing cached.
            observer->finishEnumeratingWithError(text.empty() ? fp::serverUnreachableError()
                                                              : fp::Error{fp::kFileProviderErrorDomain,
                                                                          fp::kErrorServerUnreachable,
                                                                          "the folder cannot be listed", self->itemID});
            return;
        }
        self->pageStep(*list, page, observer);
    });
}

void KestruneFileProviderItemEnumerator::pageStep(const ItemList& list, const fp::Page& page,
                                                  const std::shared_ptr<fp::EnumerationObserver>& observer) {
    const auto n = static_cast<std::int64_t>(list.size());
    const std::int64_t offset = page.toInt64();
    // A page size below 1 would hand out the same page for ever.
    std::int64_t size = observer->suggestedPageSize().value_or(kDefaultPageSize);
    if (size < 1) size = kDefaultPageSize;
    auto elapsed = [&] {
        double seconds = std::chrono::duration<double>(orbisk::clock().wall_now() - start).count();
        extensionLogger()("%f seconds elapsed %{public}s", seconds, itemID);
    };
    auto slice = [&](std::int64_t from, std::int64_t to) {
        return std::vector<fp::ItemPtr>(list.begin() + from, list.begin() + to);
    };
    if (offset < 1) {
        if (n == 0) {
            observer->finishEnumerating(std::nullopt);
            elapsed();
            return;
        }
        if (n <= size) {
            extensionLogger()("enumerateItems items - (for: %{public}s", describe(list));
            observer->didEnumerateItems(slice(0, n));
            observer->finishEnumerating(std::nullopt);
            return;
        }
        observer->didEnumerateItems(slice(0, size));
        observer->finishEnumerating(fp::Page::fromOffset(size));
        elapsed();
        return;
    }
    extensionLogger()("page: %{public}lld", static_cast<long long>(offset));
    if (offset >= n) {  // the list got shorter since the last page
        observer->finishEnumerating(std::nullopt);
        return;
    }
    const std::int64_t end = size > n - offset ? n : offset + size;
    observer->didEnumerateItems(slice(offset, end));
    observer->finishEnumerating(end < n ? std::optional<fp::Page>(fp::Page::fromOffset(end)) : std::nullopt);
}

void KestruneFileProviderItemEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer,
                                                          fp::SyncAnchor) {
    extensionLogger()("enumerateChanges(for: %{public}s ", itemID);
    if (itemID == fp::kWorkingSetContainerItemIdentifier || itemID == fp::kTrashContainerItemIdentifier) {
        observer->finishEnumeratingChanges(newSyncAnchor(), false);
        return;
    }
    auto client = provider ? &provider->client() : nullptr;
    if (!client) {
        observer->finishEnumeratingChanges(newSyncAnchor(), false);
        return;
    }
    auto self = shared_from_this();
    // First the container's children as the engine lists them now (the
    // listing is also how the engine notices what vanished from the remote
    // store); then the deletions it has noticed.
    const auto generation = provider->cacheGeneration();
    client->enumerateItemsJSON(itemID, "", domain, [self, observer, client, generation](const std::string& text,
                                                                                        const KvClientResult&) {
        self->reportCurrentChildren(text, generation, observer);
        self->reportDeletions(*client, observer);
    });
}

std::shared_ptr<const ItemList> KestruneFileProviderItemEnumerator::storeListing(const std::string& text,
                                                                                  std::uint64_t generation) {
    // The engine answers a folder without children with JSON null.
    ItemList list;
    list.reserve(elementCount(text));
    fp::SharedText parent;  // shared by the siblings
    const bool isList = forEachElement(text, [&](std::string_view record, bool alone) -> std::size_t {
        bool wellFormed = true;
        std::size_t length = 0;
        auto item = KestruneFileProviderItem::fromJSONText(record, domain, writableRoot, &parent, &wellFormed,
                                                           alone ? nullptr : &length);
        if (item) list.push_back(std::move(item));
        if (!alone) return length;
        return wellFormed ? std::max<std::size_t>(record.size(), 1) : 0;
    });
    if (!isList) return nullptr;
    list.shrink_to_fit();
    auto shared = std::make_shared<const ItemList>(std::move(list));
    // A local change made while the engine listed may be missing from the
    // list: it is handed on once but not kept.
    if (provider && !provider->cacheListing(generation, itemID, shared))
        extensionLogger()("listing of %{public}s not cached: the caches were emptied meanwhile", itemID);
    return shared;
}

void KestruneFileProviderItemEnumerator::reportCurrentChildren(const std::string& text, std::uint64_t generation,
                                                               const std::shared_ptr<fp::ChangeObserver>& observer) {
    // The listing the cache holds makes way before the new one is read: the
    // items of a large folder are then never held twice over. On success the
    // new listing takes its place; on failure the container stays uncached.
    if (provider && provider->storage) provider->storage->remove(domain + "-" + itemID);
    auto list = storeListing(text, generation);
    if (!list) {
        // No engine, or a container it cannot list: what the caches hold
        // can no longer be confirmed.
        if (provider && text.empty()) provider->emptyCaches();
        return;
    }
    observer->didUpdateItems(std::vector<fp::ItemPtr>(list->begin(), list->end()));
}

void KestruneFileProviderItemEnumerator::reportDeletions(KvClient& client,
                                                         const std::shared_ptr<fp::ChangeObserver>& observer) {
    auto self = shared_from_this();
    client.enumerateChanges("", itemID, domain, [self, observer](const std::string& text, const KvClientResult&) {
        std::vector<fp::ItemIdentifier> deleted;
        auto reply = parseReply(text);
        if (reply && reply->is_array()) {
            for (const auto& element : *reply) {
                std::string id = element.is_string() ? element.get<std::string>() : element.dump();
                extensionLogger()("%{public}s", id);
                deleted.push_back(id);
            }
        }
        extensionLogger()("%{public}s", reply ? reply->dump() : std::string("null"));
        if (!deleted.empty()) {
            std::string all;
            for (auto& d : deleted) all += (all.empty() ? "" : ", ") + d;
            extensionLogger()("enumerateChanges handler%{public}s", all);
            if (self->provider) self->provider->emptyCaches();
            observer->didDeleteItems(deleted);
        }
        observer->finishEnumeratingChanges(newSyncAnchor(), false);
    });
}

void KestruneFileProviderItemEnumerator::currentSyncAnchor(
    std::function<void(std::optional<fp::SyncAnchor>)> completion) {
    std::cout << "asking for sync anchor" << std::endl;
    completion(newSyncAnchor());
}

} // namespace orbisk::kestrune

// The item record: building it from the engine's record, the root and trash
// records, its serialisable form and the attributes derived from it.
#include "fileprovider/KestruneFileProviderItem.h"

#include <limits>

#include "platform/clock/clock.h"

namespace orbisk::kestrune {

namespace {

// A JSON number or Boolean as a number; nothing for any other kind.
std::optional<double> numberOf(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
    if (it->is_number()) return it->get<double>();
    return std::nullopt;
}

std::optional<std::int64_t> integerOf(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    return std::nullopt;
}

std::optional<std::string> textOf(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Seconds since 1970 as an unsigned 32-bit count: the fraction is dropped and
// values outside 0 ... 4,294,967,295 are held at the nearest end.
fp::Date dateOfSeconds(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    if (seconds > 4294967295.0) seconds = 4294967295.0;
    return fp::Date(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

// Dates in the serialisable form: seconds since 1970 with their fraction.
double secondsOf(fp::Date d) { return std::chrono::duration<double>(d.time_since_epoch()).count(); }
fp::Date dateOf(double s) {
    return fp::Date(std::chrono::duration_cast<fp::Date::duration>(std::chrono::duration<double>(s)));
}

} // namespace

KestruneFileProviderItem::KestruneFileProviderItem() : aTime(orbisk::clock().wall_now()) {}

std::shared_ptr<KestruneFileProviderItem> KestruneFileProviderItem::fromJSON(const nlohmann::json& record,
                                                                             const std::string& domain,
                                                                             bool writableRoot) {
    if (!record.is_object()) return nullptr;
    auto name = textOf(record, "name");
    auto parent = textOf(record, "parentID");
    auto id = textOf(record, "itemID");
    auto mtime = numberOf(record, "mtime");
    if (!name || !parent || !id || !mtime) return nullptr;
    auto item = std::make_shared<KestruneFileProviderItem>();
    item->domain = domain;
    item->writableRoot = writableRoot;
    item->name = *name;
    item->size = integerOf(record, "size").value_or(0);
    item->folder = numberOf(record, "folder").value_or(0) != 0;
    item->parentID = *parent == "0" ? fp::kRootContainerItemIdentifier : *parent;
    item->itemID = *id;
    item->mTime = dateOfSeconds(*mtime);
    if (auto atime = numberOf(record, "atime")) item->aTime = dateOfSeconds(*atime);
    auto glacier = integerOf(record, "glacier").value_or(0);
    if (glacier == 4) item->storageClass = "GLACIER";
    if (glacier == 5) item->storageClass = "DEEP_ARCHIVE";
    return item;
}

std::shared_ptr<KestruneFileProviderItem> KestruneFileProviderItem::root(const std::string& domain, bool writableRoot) {
    auto item = std::make_shared<KestruneFileProviderItem>();
    item->domain = domain;
    item->writableRoot = writableRoot;
    item->name = "Kestrune";
    item->folder = true;
    item->isRoot = true;
    item->itemID = fp::kRootContainerItemIdentifier;
    item->parentID = fp::kRootContainerItemIdentifier;
    return item;
}

std::shared_ptr<KestruneFileProviderItem> KestruneFileProviderItem::trash(const fp::ItemIdentifier& identifier,
                                                                          const std::string& domain, bool writableRoot) {
    auto item = std::make_shared<KestruneFileProviderItem>();
    item->domain = domain;
    item->writableRoot = writableRoot;
    item->name = "trash";
    item->folder = true;
    item->itemID = identifier;
    item->parentID = identifier;
    return item;
}

nlohmann::json KestruneFileProviderItem::encode() const {
    nlohmann::ordered_json j;  // keeps the keys in the order of the form
    j["name"] = name;
    j["size"] = size;
    j["folder"] = folder;
    j["parentID"] = parentID;
    j["itemID"] = itemID;
    j["mTime"] = secondsOf(mTime);
    j["aTime"] = secondsOf(aTime);
    j["versionMetadataID"] = versionMetadataID;
    j["versionContentID"] = versionContentID;
    j["storageClass"] = storageClass;
    return nlohmann::json::parse(j.dump());
}

std::shared_ptr<KestruneFileProviderItem> KestruneFileProviderItem::decode(const nlohmann::json& form) {
    if (!form.is_object()) return nullptr;
    auto str = [&](const char* k) { return textOf(form, k); };
    auto num = [&](const char* k) -> std::optional<double> {
        auto it = form.find(k);
        if (it == form.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    auto name = str("name"), parent = str("parentID"), id = str("itemID"), vm = str("versionMetadataID"),
         vc = str("versionContentID"), sc = str("storageClass");
    auto size = num("size"), mt = num("mTime"), at = num("aTime");
    auto folder = form.find("folder");
    if (!name || !parent || !id || !vm || !vc || !sc || !size || !mt || !at || folder == form.end() ||
        !folder->is_boolean())
        return nullptr;
    auto item = std::make_shared<KestruneFileProviderItem>();
    item->name = *name;
    item->size = static_cast<std::int64_t>(*size);
    item->folder = folder->get<bool>();
    item->parentID = *parent;
    item->itemID = *id;
    item->mTime = dateOf(*mt);
    item->aTime = dateOf(*at);
    item->versionMetadataID = *vm;
    item->versionContentID = *vc;
    item->storageClass = *sc;
    return item;
}

std::uint32_t KestruneFileProviderItem::capabilities() const {
    if (itemID == fp::kRootContainerItemIdentifier && !writableRoot) return fp::kAllowsReading;
    return fp::kAllowsAll | fp::kAllowsEvicting;
}

fp::UserInfo KestruneFileProviderItem::userInfo() const {
    fp::UserInfo info;
    if (storageClass == "GLACIER") info["storageClass"] = std::string("GLACIER");
    if (storageClass == "DEEP_ARCHIVE") info["storageClass"] = std::string("GLACIER_DEEP_ARCHIVE");
    if (parentID == fp::kRootContainerItemIdentifier && !writableRoot) info["isBucket"] = 1LL;
    if (folder) info["isFolder"] = 1LL;
    return info;
}

std::optional<std::vector<fp::DecorationIdentifier>> KestruneFileProviderItem::decorations() const {
    if (parentID == fp::kRootContainerItemIdentifier) return std::vector<fp::DecorationIdentifier>{kBucketBadge};
    if (storageClass == "GLACIER") return std::vector<fp::DecorationIdentifier>{kGlacierDecoration};
    if (storageClass == "DEEP_ARCHIVE") return std::vector<fp::DecorationIdentifier>{kDeepArchiveDecoration};
    return std::nullopt;
}

} // namespace orbisk::kestrune

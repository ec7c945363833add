// The item record: building it from the engine's record, the root and trash
// records, its serialisable form and the attributes derived from it.
#include "fileprovider/KestruneFileProviderItem.h"

#include <limits>
#include <deque>
#include <mutex>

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

// One copy of each domain name for the process's items (a process serves
// one domain or a few), found by its place.
struct DomainNames {
    std::mutex mutex;
    std::deque<std::string> names;  // never shrinks, so a name never moves
};
DomainNames& domainNames() {
    static DomainNames* names = new DomainNames{{}, {std::string()}};  // lives as long as the process
    return *names;
}

std::uint32_t domainPlace(std::string_view name) {
    auto& d = domainNames();
    std::lock_guard<std::mutex> lock(d.mutex);
    for (std::size_t i = 0; i < d.names.size(); ++i)
        if (d.names[i] == name) return static_cast<std::uint32_t>(i);
    d.names.emplace_back(name);
    return static_cast<std::uint32_t>(d.names.size() - 1);
}

} // namespace

KestruneFileProviderItem::KestruneFileProviderItem()
    : aTime(orbisk::clock().wall_now()), parent_(fp::kWorkingSetContainerItemIdentifier) {}

const std::string& KestruneFileProviderItem::domain() const {
    auto& d = domainNames();
    std::lock_guard<std::mutex> lock(d.mutex);
    return d.names[domain_];
}

void KestruneFileProviderItem::setDomain(std::string_view v) { domain_ = domainPlace(v); }

std::shared_ptr<KestruneFileProviderItem> KestruneFileProviderItem::fromJSON(
    const nlohmann::json& record, const std::string& domain, bool writableRoot,
    fp::SharedText* parentHint) {
    if (!record.is_object()) return nullptr;
    auto name = record.find("name");
    auto parent = record.find("parentID");
    auto id = record.find("itemID");
    auto mtime = numberOf(record, "mtime");
    if (name == record.end() || !name->is_string() || parent == record.end() || !parent->is_string() ||
        id == record.end() || !id->is_string() || !mtime)
        return nullptr;
    auto item = std::make_shared<KestruneFileProviderItem>();
    item->setDomain(domain);
    item->writableRoot = writableRoot;
    item->size = integerOf(record, "size").value_or(0);
    item->folder = numberOf(record, "folder").value_or(0) != 0;
    const auto& parentText = parent->get_ref<const std::string&>();
    const std::string_view parentID = parentText == "0" ? std::string_view(fp::kRootContainerItemIdentifier)
                                                        : std::string_view(parentText);
    if (parentHint && parentHint->view() == parentID && !parentID.empty()) {
        item->parent_ = *parentHint;
    } else {
        item->setParentID(parentID);
        if (parentHint) *parentHint = item->parent_;
    }
    item->mTime = dateOfSeconds(*mtime);
    if (auto atime = numberOf(record, "atime")) item->aTime = dateOfSeconds(*atime);
    if (auto mode = integerOf(record, "mode"); mode && *mode >= 0) item->mode = static_cast<std::int16_t>(*mode & 07777);
    auto glacier = integerOf(record, "glacier").value_or(0);
    fp::PackedTexts::Values texts;
    texts[kName] = name->get_ref<const std::string&>();
    texts[kItemID] = id->get_ref<const std::string&>();
    if (glacier == 4) texts[kStorageClass] = "GLACIER";
    if (glacier == 5) texts[kStorageClass] = "DEEP_ARCHIVE";
    item->texts_ = fp::PackedTexts(texts);
    return item;
}

std::shared_ptr<KestruneFileProviderItem> KestruneFileProviderItem::root(const std::string& domain, bool writableRoot) {
    auto item = std::make_shared<KestruneFileProviderItem>();
    item->setDomain(domain);
    item->writableRoot = writableRoot;
    item->setName("Kestrune");
    item->folder = true;
    item->isRoot = true;
    item->setItemID(fp::kRootContainerItemIdentifier);
    item->setParentID(fp::kRootContainerItemIdentifier);
    return item;
}

std::shared_ptr<KestruneFileProviderItem> KestruneFileProviderItem::trash(const fp::ItemIdentifier& identifier,
                                                                          const std::string& domain, bool writableRoot) {
    auto item = std::make_shared<KestruneFileProviderItem>();
    item->setDomain(domain);
    item->writableRoot = writableRoot;
    item->setName("trash");
    item->folder = true;
    item->setItemID(identifier);
    item->setParentID(identifier);
    return item;
}

nlohmann::json KestruneFileProviderItem::encode() const {
    nlohmann::ordered_json j;  // keeps the keys in the order of the form
    j["name"] = name();
    j["size"] = size;
    j["folder"] = folder;
    j["parentID"] = parentID();
    j["itemID"] = itemID();
    j["mTime"] = secondsOf(mTime);
    j["aTime"] = secondsOf(aTime);
    j["versionMetadataID"] = versionMetadataID();
    j["versionContentID"] = versionContentID();
    j["storageClass"] = storageClass();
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
    item->size = static_cast<std::int64_t>(*size);
    item->folder = folder->get<bool>();
    item->setParentID(*parent);
    item->mTime = dateOf(*mt);
    item->aTime = dateOf(*at);
    fp::PackedTexts::Values texts;
    texts[kName] = *name;
    texts[kItemID] = *id;
    texts[kVersionMetadata] = *vm;
    texts[kVersionContent] = *vc;
    texts[kStorageClass] = *sc;
    item->texts_ = fp::PackedTexts(texts);
    return item;
}

std::uint32_t KestruneFileProviderItem::fileSystemFlags() const {
    if (mode < 0) return fp::kUserReadable | fp::kUserWritable;
    std::uint32_t flags = 0;
    if (mode & 0400) flags |= fp::kUserReadable;
    if (mode & 0200) flags |= fp::kUserWritable;
    if (mode & 0100) flags |= fp::kUserExecutable;
    return flags;
}

std::uint32_t KestruneFileProviderItem::capabilities() const {
    if (itemID() == fp::kRootContainerItemIdentifier && !writableRoot) return fp::kAllowsReading;
    return fp::kAllowsAll | fp::kAllowsEvicting;
}

fp::UserInfo KestruneFileProviderItem::userInfo() const {
    fp::UserInfo info;
    if (storageClass() == "GLACIER") info["storageClass"] = std::string("GLACIER");
    if (storageClass() == "DEEP_ARCHIVE") info["storageClass"] = std::string("GLACIER_DEEP_ARCHIVE");
    if (parentID() == fp::kRootContainerItemIdentifier && !writableRoot) info["isBucket"] = 1LL;
    if (folder) info["isFolder"] = 1LL;
    return info;
}

std::optional<std::vector<fp::DecorationIdentifier>> KestruneFileProviderItem::decorations() const {
    if (parentID() == fp::kRootContainerItemIdentifier) return std::vector<fp::DecorationIdentifier>{kBucketBadge};
    if (storageClass() == "GLACIER") return std::vector<fp::DecorationIdentifier>{kGlacierDecoration};
    if (storageClass() == "DEEP_ARCHIVE") return std::vector<fp::DecorationIdentifier>{kDeepArchiveDecoration};
    return std::nullopt;
}

} // namespace orbisk::kestrune

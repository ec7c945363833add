// The item record: building it from the engine's record, the root and trash
// records, its serialisable form and the attributes derived from it.
#include "fileprovider/KestruneFileProviderItem.h"

#include <limits>
#include <deque>
#include <mutex>

#include "platform/clock/clock.h"

namespace orbisk::kestrune {

// The fields of an engine record that an item is made of, each absent when
// the record lacks its key or holds another kind of value there.
struct KestruneFileProviderItem::Fields {
    std::optional<std::string_view> name, parentID, itemID;
    std::optional<double> mtime, atime, folder;       // numbers and Booleans
    std::optional<std::int64_t> size, mode, glacier;  // the same, as whole numbers
};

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

// The text at key, viewed where the record holds it.
std::optional<std::string_view> textOf(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

using RecordFields = KestruneFileProviderItem::Fields;

RecordFields fieldsOf(const nlohmann::json& record) {
    RecordFields f;
    f.name = textOf(record, "name");
    f.parentID = textOf(record, "parentID");
    f.itemID = textOf(record, "itemID");
    f.mtime = numberOf(record, "mtime");
    f.atime = numberOf(record, "atime");
    f.folder = numberOf(record, "folder");
    f.size = integerOf(record, "size");
    f.mode = integerOf(record, "mode");
    f.glacier = integerOf(record, "glacier");
    return f;
}

// Reads the fields of a record in the plain form the engine writes its
// listings in: one flat JSON object whose values are strings of printable
// ASCII without escapes, whole numbers of up to 18 digits, Booleans or
// null, each key once. False for any other text, which the JSON parser
// then reads (to the same fields when it is a record at all); the plain
// form is a part of JSON that the parser reads alike.
// With `length`, the text may go on after the record: the record is read
// up to its closing brace and the blanks after it, and *length is how far.
bool plainFields(std::string_view t, RecordFields& f, std::size_t* length = nullptr) {
    std::size_t at = 0;
    auto blanks = [&] {
        while (at < t.size() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\n' || t[at] == '\r')) ++at;
    };
    auto plainString = [&](std::string_view& out) {
        if (at >= t.size() || t[at] != '"') return false;
        const std::size_t begin = ++at;
        for (; at < t.size() && t[at] != '"'; ++at) {
            const auto c = static_cast<unsigned char>(t[at]);
            if (c < 0x20 || c >= 0x80 || c == '\\') return false;
        }
        if (at == t.size()) return false;
        out = t.substr(begin, at - begin);
        ++at;
        return true;
    };
    auto word = [&](std::string_view w) {
        if (t.substr(at, w.size()) != w) return false;
        at += w.size();
        return true;
    };
    blanks();
    if (at >= t.size() || t[at] != '{') return false;
    ++at;
    blanks();
    unsigned seen = 0;
    unsigned next = 0;
    if (at < t.size() && t[at] == '}') {
        ++at;
    } else {
        for (;;) {
            std::string_view key;
            if (!plainString(key)) return false;
            blanks();
            if (at >= t.size() || t[at] != ':') return false;
            ++at;
            blanks();
            if (at >= t.size()) return false;
            // The value: a string, a whole number, a Boolean or null.
            std::optional<std::string_view> text;
            std::optional<std::int64_t> number;
            const char c = t[at];
            if (c == '"') {
                std::string_view value;
                if (!plainString(value)) return false;
                text = value;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                const bool negative = c == '-';
                if (negative) ++at;
                const std::size_t digits = at;
                std::int64_t value = 0;
                // Digits past the 18th are only counted (such a number goes
                // to the JSON parser): taking them in could overflow.
                for (; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at)
                    if (at - digits < 18) value = value * 10 + (t[at] - '0');
                const std::size_t count = at - digits;
                if (count == 0 || count > 18 || (count > 1 && t[digits] == '0')) return false;
                if (at < t.size() && (t[at] == '.' || t[at] == 'e' || t[at] == 'E')) return false;
                number = negative ? -value : value;
            } else if (word("true")) {
                number = 1;
            } else if (word("false")) {
                number = 0;
            } else if (!word("null")) {
                return false;
            }
            // In the order the engine writes them: each search starts after
            // the key found last.
            static constexpr std::string_view kKeys[] = {"folder", "glacier", "itemID",   "mode", "mtime",
                                                         "name",   "parentID", "size",    "atime"};
            constexpr unsigned kCount = std::size(kKeys);
            for (unsigned tried = 0, k = next; tried < kCount; ++tried, k = (k + 1) % kCount) {
                if (key != kKeys[k]) continue;
                next = (k + 1) % kCount;
                if (seen & (1u << k)) return false;  // the parser keeps the last of twins; leave it to the parser
                seen |= 1u << k;
                const auto asDouble = number ? std::optional<double>(static_cast<double>(*number)) : std::nullopt;
                switch (k) {
                case 0: f.folder = asDouble; break;
                case 1: f.glacier = number; break;
                case 2: f.itemID = text; break;
                case 3: f.mode = number; break;
                case 4: f.mtime = asDouble; break;
                case 5: f.name = text; break;
                case 6: f.parentID = text; break;
                case 7: f.size = number; break;
                default: f.atime = asDouble; break;
                }
                break;
            }
            blanks();
            if (at < t.size() && t[at] == ',') {
                ++at;
                blanks();
                continue;
            }
            if (at < t.size() && t[at] == '}') {
                ++at;
                break;
            }
            return false;
        }
    }
    blanks();
    if (length) *length = at;
    return length || at == t.size();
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

std::shared_ptr<KestruneFileProviderItem> KestruneFileProviderItem::fromFields(const Fields& f,
                                                                               const std::string& domain,
                                                                               bool writableRoot,
                                                                               fp::SharedText* parentHint) {
    if (!f.name || !f.parentID || !f.itemID || !f.mtime) return nullptr;
    auto item = std::make_shared<KestruneFileProviderItem>();
    item->setDomain(domain);
    item->writableRoot = writableRoot;
    item->size = f.size.value_or(0);
    item->folder = f.folder.value_or(0) != 0;
    const std::string_view parentID =
        *f.parentID == "0" ? std::string_view(fp::kRootContainerItemIdentifier) : *f.parentID;
    if (parentHint && parentHint->view() == parentID && !parentID.empty()) {
        item->parent_ = *parentHint;
    } else {
        item->setParentID(parentID);
        if (parentHint) *parentHint = item->parent_;
    }
    item->mTime = dateOfSeconds(*f.mtime);
    if (f.atime) item->aTime = dateOfSeconds(*f.atime);
    if (f.mode && *f.mode >= 0) item->mode = static_cast<std::int16_t>(*f.mode & 07777);
    const auto glacier = f.glacier.value_or(0);
    fp::PackedTexts::Values texts;
    texts[kName] = *f.name;
    texts[kItemID] = *f.itemID;
    if (glacier == 4) texts[kStorageClass] = "GLACIER";
    if (glacier == 5) texts[kStorageClass] = "DEEP_ARCHIVE";
    item->texts_ = fp::PackedTexts(texts);
    return item;
}

std::shared_ptr<KestruneFileProviderItem> KestruneFileProviderItem::fromJSON(
    const nlohmann::json& record, const std::string& domain, bool writableRoot,
    fp::SharedText* parentHint) {
    if (!record.is_object()) return nullptr;
    return fromFields(fieldsOf(record), domain, writableRoot, parentHint);
}

std::shared_ptr<KestruneFileProviderItem> KestruneFileProviderItem::fromJSONText(std::string_view text,
                                                                                 const std::string& domain,
                                                                                 bool writableRoot,
                                                                                 fp::SharedText* parentHint,
                                                                                 bool* wellFormed, std::size_t* length) {
    *wellFormed = true;
    RecordFields fields;
    if (plainFields(text, fields, length)) return fromFields(fields, domain, writableRoot, parentHint);
    if (length) {
        *length = 0;
        return nullptr;
    }
    const auto record = nlohmann::json::parse(text, nullptr, false);
    if (record.is_discarded()) {
        *wellFormed = false;
        return nullptr;
    }
    return fromJSON(record, domain, writableRoot, parentHint);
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

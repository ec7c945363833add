// KestruneFileProviderItem: the extension's record of one item of a drive,
// built from the engine's item record or made up for the root and the trash,
// with the attributes the host reads (capabilities, dates, user info,
// decorations) derived from its fields at the moment they are read.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileprovider/fileprovider.h"
#include "platform/fileprovider/packed_texts.h"

namespace orbisk::kestrune {

namespace fp = orbisk::fileprovider;

inline constexpr const char* kBucketBadge = "com.kestrune.kvfs.KestruneFileProvider.bucket_badge";
inline constexpr const char* kGlacierDecoration = "com.kestrune.kvfs.KestruneFileProvider.glacier";
inline constexpr const char* kDeepArchiveDecoration = "com.kestrune.kvfs.KestruneFileProvider.deep_archive";

class KestruneFileProviderItem final : public fp::Item {
public:
    // Stored fields, with the values of a plain record. The texts sit in one
    // packed block (see fp::PackedTexts) and the parent's identifier is shared
    // with the siblings made from one listing, so that a listing of many
    // items costs little more than their names and identifiers.
    bool isRoot = false;
    bool folder = false;
    bool isBucket = false;
    bool writableRoot = false;

private:
    // The domain name's place among the names the process keeps one copy of
    // (declared here, where it fills the room beside the flags).
    std::uint32_t domain_ = 0;

public:
    std::int64_t size = 0;
    // Permission bits set through a mount (the record's "mode"); -1: none,
    // the item is readable and writable.
    std::int16_t mode = -1;
    fp::Date mTime{};
    fp::Date aTime;

    std::string_view name() const { return text(kName, ""); }
    std::string_view itemID() const { return text(kItemID, fp::kWorkingSetContainerItemIdentifier); }
    std::string_view parentID() const { return parent_.view(); }
    std::string_view versionContentID() const { return text(kVersionContent, "content-id"); }
    std::string_view versionMetadataID() const { return text(kVersionMetadata, "metadata-id"); }
    std::string_view tagDataString() const { return text(kTagData, ""); }
    std::string_view storageClass() const { return text(kStorageClass, "STANDARD"); }
    const std::string& domain() const;

    void setName(std::string_view v) { texts_.set(kName, v); }
    void setItemID(std::string_view v) { texts_.set(kItemID, v); }
    void setParentID(std::string_view v) { parent_ = fp::SharedText(v); }
    void setVersionContentID(std::string_view v) { texts_.set(kVersionContent, v); }
    void setVersionMetadataID(std::string_view v) { texts_.set(kVersionMetadata, v); }
    void setTagDataString(std::string_view v) { texts_.set(kTagData, v); }
    void setStorageClass(std::string_view v) { texts_.set(kStorageClass, v); }
    void setDomain(std::string_view v);

    // A plain record: last use is now (on the process clock).
    KestruneFileProviderItem();

    // The item an engine record describes; null when "name", "parentID" or
    // "itemID" is not a string or "mtime" not a number.
    // `parentHint`, when given, is the parent identifier of the item made
    // before: an item with the same parent shares it, and an item with
    // another one leaves its own there for the next.
    static std::shared_ptr<KestruneFileProviderItem> fromJSON(
        const nlohmann::json& record, const std::string& domain, bool writableRoot,
        fp::SharedText* parentHint = nullptr);
    // The same for a record given as JSON text; *wellFormed false when the
    // text is no JSON value at all. A record in the plain form the engine
    // writes listings in is read without building a JSON tree.
    // With `length`, the text may go on after the record (the rest of a
    // listing): a record in the plain form is read up to its closing brace
    // and *length is the bytes it took, the blanks after it included; any
    // other text is left unread, with *length 0.
    static std::shared_ptr<KestruneFileProviderItem> fromJSONText(std::string_view text, const std::string& domain,
                                                                  bool writableRoot, fp::SharedText* parentHint,
                                                                  bool* wellFormed, std::size_t* length = nullptr);
    // What fromJSON and fromJSONText read of a record (kept in the source file).
    struct Fields;
    static std::shared_ptr<KestruneFileProviderItem> root(const std::string& domain, bool writableRoot);
    static std::shared_ptr<KestruneFileProviderItem> trash(const fp::ItemIdentifier& identifier,
                                                           const std::string& domain, bool writableRoot);

    // The serialisable form: ten keys. decode gives null when a key is
    // missing or of another kind.
    nlohmann::json encode() const;
    static std::shared_ptr<KestruneFileProviderItem> decode(const nlohmann::json& form);

    // Attributes.
    fp::ItemIdentifier itemIdentifier() const override { return fp::ItemIdentifier(itemID()); }
    fp::ItemIdentifier parentItemIdentifier() const override { return fp::ItemIdentifier(parentID()); }
    std::string filename() const override { return std::string(name()); }
    std::uint32_t capabilities() const override;
    fp::ContentType contentType() const override {
        return folder ? fp::ContentType::directory : fp::ContentType::content;
    }
    std::uint32_t fileSystemFlags() const override;
    std::optional<std::uint32_t> permissions() const override {
        if (mode < 0) return std::nullopt;
        return static_cast<std::uint32_t>(mode);
    }
    std::optional<std::int64_t> documentSize() const override { return size; }
    std::optional<std::int64_t> childItemCount() const override { return 0; }
    std::optional<fp::Date> creationDate() const override { return date(); }
    std::optional<fp::Date> contentModificationDate() const override { return date(); }
    std::optional<fp::Date> lastUsedDate() const override { return aTime; }
    std::optional<std::string> tagData() const override { return std::nullopt; }
    std::map<std::string, std::string> extendedAttributes() const override { return {}; }
    fp::ItemVersion itemVersion() const override {
        return {std::string(versionContentID()), std::string(versionMetadataID())};
    }
    std::optional<std::string> symlinkTargetPath() const override { return std::string(); }
    fp::UserInfo userInfo() const override;
    std::optional<std::vector<fp::DecorationIdentifier>> decorations() const override;

private:
    static std::shared_ptr<KestruneFileProviderItem> fromFields(const Fields& fields, const std::string& domain,
                                                                bool writableRoot, fp::SharedText* parentHint);
    enum Text : std::size_t { kName, kItemID, kVersionContent, kVersionMetadata, kTagData, kStorageClass };
    std::string_view text(Text field, std::string_view absent) const { return texts_.get(field).value_or(absent); }

    fp::PackedTexts texts_;
    fp::SharedText parent_;

    // The item's date; nothing for the root, the trash and records whose
    // "mtime" is 0, the engine's value for an item without a date (its root
    // record, a listing entry whose date is empty).
    std::optional<fp::Date> date() const {
        if (mTime == fp::Date{}) return std::nullopt;
        return mTime;
    }
};

using ItemRef = std::shared_ptr<KestruneFileProviderItem>;

} // namespace orbisk::kestrune

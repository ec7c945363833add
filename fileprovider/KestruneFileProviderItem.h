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

#include "platform/fileprovider/fileprovider.h"

namespace orbisk::kestrune {

namespace fp = orbisk::fileprovider;

inline constexpr const char* kBucketBadge = "com.kestrune.kvfs.KestruneFileProvider.bucket_badge";
inline constexpr const char* kGlacierDecoration = "com.kestrune.kvfs.KestruneFileProvider.glacier";
inline constexpr const char* kDeepArchiveDecoration = "com.kestrune.kvfs.KestruneFileProvider.deep_archive";

class KestruneFileProviderItem final : public fp::Item {
public:
    // Stored fields, with the values of a plain record.
    bool isRoot = false;
    bool folder = false;
    bool isBucket = false;
    std::int64_t size = 0;
    fp::Date mTime{};
    fp::Date aTime;
    std::string versionContentID = "content-id";
    std::string versionMetadataID = "metadata-id";
    std::string tagDataString;
    std::string storageClass = "STANDARD";
    std::string domain;
    std::string name;
    fp::ItemIdentifier itemID = fp::kWorkingSetContainerItemIdentifier;
    fp::ItemIdentifier parentID = fp::kWorkingSetContainerItemIdentifier;
    bool writableRoot = false;

    // A plain record: last use is now (on the process clock).
    KestruneFileProviderItem();

    // The item an engine record describes; null when "name", "parentID" or
    // "itemID" is not a string or "mtime" not a number.
    static std::shared_ptr<KestruneFileProviderItem> fromJSON(const nlohmann::json& record, const std::string& domain,
                                                              bool writableRoot);
    static std::shared_ptr<KestruneFileProviderItem> root(const std::string& domain, bool writableRoot);
    static std::shared_ptr<KestruneFileProviderItem> trash(const fp::ItemIdentifier& identifier,
                                                           const std::string& domain, bool writableRoot);

    // The serialisable form: ten keys. decode gives null when a key is
    // missing or of another kind.
    nlohmann::json encode() const;
    static std::shared_ptr<KestruneFileProviderItem> decode(const nlohmann::json& form);

    // Attributes.
    fp::ItemIdentifier itemIdentifier() const override { return itemID; }
    fp::ItemIdentifier parentItemIdentifier() const override { return parentID; }
    std::string filename() const override { return name; }
    std::uint32_t capabilities() const override;
    fp::ContentType contentType() const override {
        return folder ? fp::ContentType::directory : fp::ContentType::content;
    }
    std::uint32_t fileSystemFlags() const override { return fp::kUserReadable | fp::kUserWritable; }
    std::optional<std::int64_t> documentSize() const override { return size; }
    std::optional<std::int64_t> childItemCount() const override { return 0; }
    std::optional<fp::Date> creationDate() const override { return date(); }
    std::optional<fp::Date> contentModificationDate() const override { return date(); }
    std::optional<fp::Date> lastUsedDate() const override { return aTime; }
    std::optional<std::string> tagData() const override { return std::nullopt; }
    std::map<std::string, std::string> extendedAttributes() const override { return {}; }
    fp::ItemVersion itemVersion() const override { return {versionContentID, versionMetadataID}; }
    std::optional<std::string> symlinkTargetPath() const override { return std::string(); }
    fp::UserInfo userInfo() const override;
    std::optional<std::vector<fp::DecorationIdentifier>> decorations() const override;

private:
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

// The small value types in which the application holds S3 settings: the
// setting codes (encryption, Glacier restore tier, storage class,
// versioning, transfer acceleration, logging), the action kinds, the access
// control records and the logging target. Qt-free; the application and the
// File Provider UI extension share them.
//
// Every code enumeration converts to its raw text (rawValue) and back from
// exactly that text (fromRawValue: whole text, case-sensitive); its id is the
// raw text and allCases lists the cases in declaration order.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui/observable.h"

namespace orbisk::app {

enum class EncryptionType { s3, kms, customer, none, loading };
enum class GlacierRestoreType { bulk, standard, expedited };
enum class StorageClassType { standard, standardIA, intelligentTiering, oneZoneIA, glacier, glacierDeepArchive, rrs, outposts };
// The storage classes a user may choose, with the titles the choosers show.
inline constexpr std::pair<const char*, StorageClassType> kStorageClassRows[] = {
    {"Standard", StorageClassType::standard},
    {"Standard-IA", StorageClassType::standardIA},
    {"Intelligent-Tiering", StorageClassType::intelligentTiering},
    {"One Zone-IA", StorageClassType::oneZoneIA},
    {"Glacier", StorageClassType::glacier},
    {"Glacier Deep Archive", StorageClassType::glacierDeepArchive},
    {"RRS (Not recommended)", StorageClassType::rrs},
};
enum class VersioningType { enabled, disabled, loading };
enum class AccelerationType { enabled, disabled, loading };
enum class LoggingType { enabled, disabled, loading };
enum class ModalMode {
    encryption, versioning, storageClass, objectStorageClass, objectACL, objectURL, bucketACL, objectEncryption,
    bucketPolicy, objectGlacierRestore, advanced,
};

// The raw texts of each enumeration, in declaration order.
template <typename E>
struct CodeTable;

template <>
struct CodeTable<EncryptionType> {
    static constexpr std::array<const char*, 5> raw = {"AES256", "aws:kms", "CUSTOMER", "None", "Loading"};
};
template <>
struct CodeTable<GlacierRestoreType> {
    static constexpr std::array<const char*, 3> raw = {"bulk", "standard", "expedited"};
};
template <>
struct CodeTable<StorageClassType> {
    static constexpr std::array<const char*, 8> raw = {"STANDARD", "STANDARD_IA", "INTELLIGENT_TIERING", "ONEZONE_IA",
                                                       "GLACIER",  "DEEP_ARCHIVE", "REDUCED_REDUNDANCY", "OUTPOSTS"};
};
template <>
struct CodeTable<VersioningType> {
    static constexpr std::array<const char*, 3> raw = {"ENABLED", "DISABLED", "Loading"};
};
template <>
struct CodeTable<AccelerationType> {
    static constexpr std::array<const char*, 3> raw = {"ENABLED", "DISABLED", "Loading"};
};
template <>
struct CodeTable<LoggingType> {
    static constexpr std::array<const char*, 3> raw = {"ENABLED", "DISABLED", "Loading"};
};
template <>
struct CodeTable<ModalMode> {
    static constexpr std::array<const char*, 11> raw = {
        "encryption", "versioning", "storageClass", "objectStorageClass", "objectACL", "objectURL",
        "bucketACL",  "objectEncryption", "bucketPolicy", "objectGlacierRestore", "advanced"};
};

template <typename E>
std::string rawValue(E value) {
    return CodeTable<E>::raw[static_cast<std::size_t>(value)];
}
template <typename E>
std::string idOf(E value) {
    return rawValue(value);
}
template <typename E>
std::optional<E> fromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < CodeTable<E>::raw.size(); ++i)
        if (text == CodeTable<E>::raw[i]) return static_cast<E>(i);
    return std::nullopt;
}
template <typename E>
std::vector<E> allCases() {
    std::vector<E> all;
    for (std::size_t i = 0; i < CodeTable<E>::raw.size(); ++i) all.push_back(static_cast<E>(i));
    return all;
}

// One owner or grantee: an account's canonical ID, or a group's URI.
struct S3User {
    std::string displayName;
    std::string ID;
    bool operator==(const S3User&) const = default;
};

// One grant. Two grants to one grantee share an id.
struct S3Grant {
    std::string permission;  // "FULL_CONTROL", "READ", ..., or "NONE" for a group without a grant
    S3User user;
    std::string id() const { return user.ID; }
    bool operator==(const S3Grant&) const = default;
};

// The grant list of a bucket or object, shared by reference: a bucket and
// its copies hold one. Changing the list announces nothing.
class S3ACL : public ui::ObservableObject {
public:
    std::vector<S3Grant> ACL;
};

struct LoggingStatus {
    std::string targetBucket;
    std::string targetPrefix;
};

} // namespace orbisk::app

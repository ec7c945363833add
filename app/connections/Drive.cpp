// Connection kinds, the connection object and its identifier.
#include "app/connections/Drive.h"

#include <array>
#include <cstdio>
#include <cerrno>
#include <random>
#include <sys/random.h>

#include "app/connections/KeyChain.h"
#include "core/digests.h"
#include "engine/kvfs_lib.h"

namespace orbisk::app {

// Keeps the table of connection kinds with its lookups, and builds Drive objects, each joining a
// JSON record to a secret held in the keychain. The constructor reads settings from the record,
// then fetches the secret; copyOf goes the other way and writes the current fields into a new
// record, without the secret. The connection test gets the record text and the secret as separate
// arguments. The dirty flag links the setters to the id: generateID replaces an existing id only
// while dirty is set.
std::string decodeUtf8(const char* bytes, std::size_t length);  // AppDelegate.cpp

namespace {

// Bytes as UTF-8 text; invalid sequences become U+FFFD.
std::string decodeText(const std::string& bytes) { return decodeUtf8(bytes.data(), bytes.size()); }

struct Kind {
    DriveType type;
    const char* raw;
    // The short form that Drive::type is compared with, as in "b2"; raw is the longer title, so
    // "s3" and "Amazon S3" belong to one row.
    const char* key;
    const char* server;
};

// Row order must follow the DriveType values from 0 up, because kind() indexes by the enumerator
// without a check and driveTypeFromTag reads row numbers back: tag 6 gives s3.
constexpr std::array<Kind, 12> kKinds{{
    {DriveType::onedrive, "OneDrive", "onedrive", "onedrive"},
    {DriveType::onedrivebusiness, "OneDrive Business", "onedrivebusiness", "onedrivebusiness"},
    {DriveType::sharepoint, "Sharepoint", "sharepoint", "sharepoint"},
    {DriveType::gdrive, "Google Drive", "gdrive", "https://drive.google.com"},
    {DriveType::gcloud, "Google Cloud Storage", "gcloud", "https://www.google.com"},
    {DriveType::box, "Box", "box", "box"},
    {DriveType::s3, "Amazon S3", "s3", "https://s3.amazonaws.com"},
    {DriveType::b2, "Backblaze B2", "b2", ""},
    {DriveType::dropbox, "Dropbox", "dropbox", "dropbox"},
    {DriveType::sftp, "sftp", "sftp", ""},
    {DriveType::webdav, "webdav", "webdav", ""},
    {DriveType::nextcloud, "nextcloud", "nextcloud", ""},
}};

const Kind& kind(DriveType t) { return kKinds[static_cast<std::size_t>(t)]; }

// A record value as text: strings as they are, numbers in decimal,
// Booleans as "true"/"false", anything else empty.
std::string asText(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
    // dump() writes the shortest text that reads back as the same number, so 2.5 gives "2.5" and
    // not the "2.500000" of std::to_string.
    if (v.is_number_float()) return v.dump();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    return {};
}

// Accepts hex digits of either case grouped 8-4-4-4-12; the version and variant digits are not
// checked. The cast to unsigned char is needed because isxdigit is undefined for negative values.
bool isUuidText(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace

const std::vector<DriveType>& allDriveTypes() {
    static const std::vector<DriveType> all = [] {
        std::vector<DriveType> v;
        for (const auto& k : kKinds) v.push_back(k.type);
        return v;
    }();
    return all;
}

std::string rawValue(DriveType t) { return kind(t).raw; }
std::string typeName(DriveType t) { return kind(t).key; }
std::string typeServer(DriveType t) { return kind(t).server; }

// Turns "s3" into "Amazon S3"; a type that is not in the table comes back unchanged.
std::string displayNameOfType(const std::string& type) {
    for (DriveType kind : allDriveTypes())
        if (typeName(kind) == type) return rawValue(kind);
    return type;
}

// Matches the title exactly, including case: "Amazon S3" is found, "s3" is not.
std::optional<DriveType> driveTypeFromRaw(const std::string& raw) {
    for (const auto& k : kKinds)
        if (raw == k.raw) return k.type;
    return std::nullopt;
}

int driveTypeTag(DriveType t) { return static_cast<int>(t); }

std::optional<DriveType> driveTypeFromTag(int tag) {
    if (tag < 0 || tag >= static_cast<int>(kKinds.size())) return std::nullopt;
    return kKinds[static_cast<std::size_t>(tag)].type;
}

std::string createUniqueID() {
    // From the system's cryptographic source: connection ids and sign-in
    // states must not be guessable, nor repeat in a forked process.
    std::array<unsigned char, 16> b{};
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at the first unfilled byte.
    while (filled < b.size()) {
        const ssize_t n = ::getrandom(b.data() + filled, b.size() - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            // A kernel without getrandom: the device the C++ library reads
            // (/dev/urandom) instead.
            std::random_device device;
            for (; filled < b.size(); ++filled) b[filled] = static_cast<unsigned char>(device() & 0xff);
        }
    }
    // Marks a version 4 (random) UUID: the high half of byte 6 becomes 4, so 0xAB turns into 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    // Sets the top two bits to the standard variant 10, so 0xC5 turns into 0x85 and this group
    // starts with 8, 9, A or B.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 hyphens and the closing NUL.
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

// The order of steps matters: port_ must be read before the B2 rule uses it, and the user name
// must be final before the keychain lookup, which is keyed by user name and server. A record that
// is not an object is skipped, leaving the fields taken from it at their initial values.
Drive::Drive(std::string id, std::string name, std::string type_, std::string username, std::string server,
             std::string remotePath, nlohmann::json record)
    : type(std::move(type_)), driveJSON(std::move(record)), id_(std::move(id)), stableId_(createUniqueID()),
      name_(std::move(name)), server_(std::move(server)) {
    if (driveJSON.is_object()) {
        if (auto it = driveJSON.find("bucketStorageClasses"); it != driveJSON.end() && it->is_object()) {
            std::map<std::string, std::string> classes;
            // The map is taken whole or not at all: one value that is not a string leaves
            // bucketStorageClasses as it was.
            bool allText = true;
            for (auto& [k, v] : it->items()) {
                if (!v.is_string()) allText = false;
                else classes[k] = v.get<std::string>();
            }
            if (allText) bucketStorageClasses = std::move(classes);
        }
        if (auto it = driveJSON.find("region"); it != driveJSON.end()) region_ = asText(*it);
        if (auto it = driveJSON.find("authMethods"); it != driveJSON.end()) authMethods_ = asText(*it);
        if (auto it = driveJSON.find("private_key_file"); it != driveJSON.end()) privateKeyFile_ = asText(*it);
        if (auto it = driveJSON.find("port"); it != driveJSON.end()) port_ = asText(*it);
        // Only a well-formed UUID replaces the random stableId_ made in the initialiser list.
        if (auto it = driveJSON.find("stable_id"); it != driveJSON.end() && it->is_string() &&
                                                   isUuidText(it->get<std::string>()))
            stableId_ = it->get<std::string>();
    }
    username_ = std::move(username);
    remotePath_ = std::move(remotePath);
    // B2 keeps its key id as the account (the engine signs in with the
    // user name); records that kept it in "port" take it from there.
    if (type == "b2" && username_.empty() && !port_.empty()) {
        // With no user name and port "0012", the user name becomes "0012" and the port empty,
        // before either is used for the lookup or the id.
        username_ = port_;
        port_.clear();
    }
    if (id_.empty()) id_ = createUniqueID();
    // B2 items are named by their key id alone (the server is empty).
    if (!username_.empty() && (!server_.empty() || type == "b2")) {
        // Remembers which keychain item the secret belongs to, separately from username_ and
        // server_, which can be edited later.
        keychainAccount_ = username_;
        keychainService_ = server_;
        std::string secret;
        switch (KeyChain::find(username_, server_, &secret)) {
        case KeyChain::Lookup::found:
            password_ = decodeText(secret);
            passwordKnown_ = true;
            break;
        case KeyChain::Lookup::missing: passwordKnown_ = true; break;
        case KeyChain::Lookup::unreachable: break;  // unknown: Save must not write "" over it
        }
    }
    // A secret left in the record moves to the keychain; it leaves the
    // record only once the keychain holds it.
    if (driveJSON.is_object()) {
        if (auto it = driveJSON.find("password"); it != driveJSON.end()) {
            const std::string inRecord = asText(*it);
            bool kept = false;
            if (password_.empty() && !inRecord.empty() && !username_.empty()) {
                // Zero means saved. On failure the secret stays in the record and password_ stays
                // empty, so building a Drive from that record again retries the move.
                kept = KeyChain::save(username_, server_, inRecord) == 0;
                if (kept) {
                    password_ = inRecord;
                    passwordKnown_ = true;
                    keychainAccount_ = username_;
                    keychainService_ = server_;
                }
            } else {
                kept = true;  // the keychain's own secret stands (or there is none to keep)
            }
            if (kept) driveJSON.erase("password");
        }
    }
    generateID();
}

std::shared_ptr<Drive> Drive::copyOf(const Drive& src) {
    std::shared_ptr<Drive> copy(new Drive(CopyTag{}));
    copy->name_ = src.name_;
    copy->id_ = src.id_;
    copy->type = src.type;
    copy->enabled = src.enabled;
    copy->server_ = src.server_;
    copy->username_ = src.username_;
    copy->password_ = src.password_;
    copy->remotePath_ = src.remotePath_;
    copy->region_ = src.region_;
    copy->authMethods_ = src.authMethods_;
    copy->privateKeyFile_ = src.privateKeyFile_;
    copy->port_ = src.port_;
    copy->stableId_ = src.stableId_;
    copy->bucketStorageClasses = src.bucketStorageClasses;
    copy->keychainAccount_ = src.keychainAccount_;
    copy->keychainService_ = src.keychainService_;
    copy->passwordKnown_ = src.passwordKnown_;
    // Starting from the source's record carries over keys that have no field here; the assignments
    // below then overwrite the known ones with current values.
    nlohmann::json r = src.driveJSON.is_object() ? src.driveJSON : nlohmann::json::object();
    r["name"] = src.name_;
    r["type"] = src.type;
    r["enabled"] = src.enabled;
    r["username"] = src.username_;
    r["host"] = src.server_;
    r["region"] = src.region_;
    r["remotePath"] = src.remotePath_;
    r["authMethods"] = src.authMethods_;
    r["private_key_file"] = src.privateKeyFile_;
    r["port"] = src.port_;
    r.erase("password");
    // Forces generateID to compute the id from the copied fields although id_ is already filled.
    // The id goes into the record only afterwards, and dirty is then cleared, so the copy starts
    // as unedited. It may therefore differ from the source in id, but not in stable_id.
    copy->dirty = true;
    copy->generateID();
    r["id"] = copy->id_;
    r["stable_id"] = copy->stableId_;
    copy->driveJSON = std::move(r);
    copy->dirty = false;
    copy->statusMessage = src.statusMessage;
    return copy;
}

// Dumps driveJSON as it stands; changed() does not write to it. dump throws if a string in the
// record is not valid UTF-8.
std::string Drive::recordText() const { return driveJSON.dump(2); }

ConnectionTestAnswer runConnectionTest(const std::string& recordText, const std::string& secret) {
    ConnectionTestAnswer answer;
    char* renewed = nullptr;
    // Both strings come from the engine and are copied before being released with
    // kvfs_free_string; renewed stays null when no new secret was issued.
    char* text = test_connection_renewing(recordText.c_str(), secret.c_str(), &renewed);
    answer.text = text ? decodeText(text) : "The connection test gave no answer";
    if (renewed) answer.renewedSecret = std::string(renewed);
    kvfs_free_string(text);
    kvfs_free_string(renewed);
    return answer;
}

std::string Drive::test_drive() {
    const ConnectionTestAnswer answer = runConnectionTest(recordText(), password_);
    if (answer.text == "success") testedConnection = true;
    // A renewed secret is adopted whatever the test's answer was; without a user name it is kept
    // in memory only.
    if (answer.renewedSecret) {
        setPassword(*answer.renewedSecret);
        if (!username_.empty()) KeyChain::save(username_, server_, password_);
    }
    return answer.text;
}

// Setter and getter must belong to the same field. Unlike changed(), this also marks the drive
// dirty when an empty field is first filled.
void Drive::edit(void (Drive::*setter)(std::string), const std::string& (Drive::*getter)() const, std::string value) {
    if ((this->*getter)() == value) return;
    (this->*setter)(std::move(value));
    dirty = true;
}

// Saves nothing itself; call it once the current password is stored under the current user name
// and server.
void Drive::keptInKeychain() {
    keychainAccount_ = username_;
    keychainService_ = server_;
    passwordKnown_ = true;
}

// The id is the first 32 characters of a SHA-256 text over server, user name, remote path and
// port. Name and password take no part, so changing only those yields the same id.
void Drive::generateID() {
    if (!dirty && !id_.empty()) return;
    const std::string input = server_ + "-" + username_ + "-" + remotePath_ + "-" + port_;
    SHA256 sha;
    setId(sha(input).substr(0, 32));
}

// Filling an empty field does not count as an edit: "" to "a" leaves dirty alone, while "a" to "b"
// or "a" to "" sets it. The comparison must come before the move.
void Drive::changed(std::string& field, std::string value) {
    if (value != field && !field.empty()) dirty = true;
    field = std::move(value);
}

void Drive::setServer(std::string v) {
    changed(server_, std::move(v));
    // For sftp the name follows the server, replacing an earlier name; server_ is read because v
    // has been moved from.
    if (type == "sftp") setName(server_);
}

// The last part is "ro" when the remote path is empty, otherwise "rw". driveIdOfDomain relies on
// this layout and on an id without dots.
std::string domainIdentifier(const Drive& d) {
    return "com.tarnwell." + d.name() + "." + d.id() + "." + (d.remotePath().empty() ? "ro" : "rw");
}

// Searches from the right because a name may contain dots: "a.b.7F.rw" gives "7F". Text with fewer
// than two dots gives an empty string.
std::string driveIdOfDomain(const std::string& identifier) {
    const auto last = identifier.rfind('.');
    // Rejecting position 0 keeps last - 1 from wrapping round to npos, which would make the second
    // search cover the whole text.
    if (last == std::string::npos || last == 0) return {};
    const auto before = identifier.rfind('.', last - 1);
    if (before == std::string::npos) return {};
    return identifier.substr(before + 1, last - before - 1);
}

} // namespace orbisk::app

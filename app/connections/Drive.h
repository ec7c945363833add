// The connection model: the kinds of connection (DriveType) and one
// configured connection (Drive) with its JSON record, change rule,
// identifier derivation, the copy that Save stores, where its secret stands
// in the keychain, the engine's connection test, and the File Provider
// domain identifier that names a connection.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/buckets/Bucket.h"
#include "platform/ui/observable.h"

namespace orbisk::app {

enum class DriveType { onedrive, onedrivebusiness, sharepoint, gdrive, gcloud, box, s3, b2, dropbox, sftp, webdav, nextcloud };

const std::vector<DriveType>& allDriveTypes();
// The display name ("Amazon S3"), the engine type key ("s3") and the
// default server of a kind.
std::string rawValue(DriveType type);
std::string typeName(DriveType type);
std::string typeServer(DriveType type);
// The display name of the kind whose type key is `type`; `type` itself for
// a key of no kind.
std::string displayNameOfType(const std::string& type);
// The kind whose display name is exactly `raw`.
std::optional<DriveType> driveTypeFromRaw(const std::string& raw);
// The menu tag of a kind: its position in the list of kinds (never stored).
int driveTypeTag(DriveType type);
std::optional<DriveType> driveTypeFromTag(int tag);

// A new random UUID in its 36-character upper-case text form.
std::string createUniqueID();

// What the engine's connection test answered, and the secret the service
// renewed during the test (a rotated refresh token), when it did.
struct ConnectionTestAnswer {
    std::string text;
    std::optional<std::string> renewedSecret;
};
// The engine's connection test of a record text with a secret
// (test_connection_renewing): blocks until the service answered, so it runs
// off the main queue; any thread.
ConnectionTestAnswer runConnectionTest(const std::string& recordText, const std::string& secret);

class Drive : public ui::ObservableObject {
public:
    // The main constructor: fields from the arguments and the record; an
    // empty id becomes a UUID text; the password is read from the keychain
    // (account = user name, service = server) when both are set.
    Drive(std::string id, std::string name, std::string type, std::string username, std::string server,
          std::string remotePath, nlohmann::json driveJSON);
    // The copy that Save stores and Test Connection tests: the source's
    // record with the source's fields written into it and the copy's derived
    // id; the source itself, its record included, is left as it was.
    static std::shared_ptr<Drive> copyOf(const Drive& source);

    // The record as text (pretty-printed), as the engine reads it.
    std::string recordText() const;
    // Runs the engine's connection test on this connection's record and
    // secret on the calling thread (blocking): "success" marks it tested; a
    // secret the service renewed becomes its password and keychain item.
    std::string test_drive();

    // Derives id from server, user name, remote path and port (the first
    // 32 hex digits of their SHA-256) while dirty or when id is empty.
    void generateID();

    // Fields under the change rule: a new value that differs from a
    // non-empty old one marks the connection dirty.
    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    const std::string& server() const { return server_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    const std::string& remotePath() const { return remotePath_; }
    const std::string& port() const { return port_; }
    const std::string& region() const { return region_; }
    const std::string& authMethods() const { return authMethods_; }
    const std::string& privateKeyFile() const { return privateKeyFile_; }
    void setId(std::string v) { changed(id_, std::move(v)); }
    void setName(std::string v) { changed(name_, std::move(v)); }
    void setServer(std::string v);  // an sftp connection is renamed after its server
    void setUsername(std::string v) { changed(username_, std::move(v)); }
    void setPassword(std::string v) {
        changed(password_, std::move(v));
        passwordKnown_ = true;
    }
    void setRemotePath(std::string v) { changed(remotePath_, std::move(v)); }
    void setPort(std::string v) { changed(port_, std::move(v)); }
    void setRegion(std::string v) { changed(region_, std::move(v)); }
    void setAuthMethods(std::string v) { changed(authMethods_, std::move(v)); }
    void setPrivateKeyFile(std::string v) { changed(privateKeyFile_, std::move(v)); }

    // Writes through an editor row: any change marks the connection dirty,
    // also into an empty field (the change rule above skips those).
    void edit(void (Drive::*setter)(std::string), const std::string& (Drive::*getter)() const, std::string value);

    // Where the secret stands: the keychain pair it was read from or last
    // written to, and whether `password` holds a secret worth writing (read
    // from the keychain or typed) rather than one never loaded because the
    // keychain could not be asked.
    const std::string& keychainAccount() const { return keychainAccount_; }
    const std::string& keychainService() const { return keychainService_; }
    bool passwordKnown() const { return passwordKnown_; }
    // After Save wrote (or kept) the secret under the current pair.
    void keptInKeychain();

    const std::string& stableId() const { return stableId_; }
    bool operator==(const Drive& other) const { return stableId_ == other.stableId_; }

    // Fields without a rule.
    std::string type;
    std::string enabled = "true";
    nlohmann::json driveJSON;
    std::map<std::string, std::string> bucketStorageClasses;
    bool started = false;
    bool testedConnection = false;
    bool dirty = false;
    bool isNew = false;
    std::string statusMessage;
    std::vector<BucketPtr> buckets;  // kept in memory only, never in the connections file

private:
    struct CopyTag {};
    Drive(CopyTag) {}
    void changed(std::string& field, std::string value);

    std::string id_, stableId_, name_, server_, username_, password_, remotePath_, port_, region_;
    std::string authMethods_ = "password";
    std::string privateKeyFile_;
    std::string keychainAccount_, keychainService_;
    bool passwordKnown_ = false;
};

using DrivePtr = std::shared_ptr<Drive>;

// "com.tarnwell." + name + "." + id + "." + ("ro" for an empty remote path,
// else "rw").
std::string domainIdentifier(const Drive& drive);
// The connection id a domain identifier names (its next-to-last component).
std::string driveIdOfDomain(const std::string& identifier);

} // namespace orbisk::app

// The connection model as far as the application shell needs it: the kinds
// of connection (DriveType) and one configured connection (Drive) with its
// JSON record, change rule, identifier derivation and the copy that Save
// stores. Placeholder: the connection editor's own operations (connection
// test, bucket lists) are not here yet.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Bucket.h"
#include "platform/ui/observable.h"

namespace orbisk::app {

enum class DriveType { onedrive, onedrivebusiness, sharepoint, gdrive, gcloud, box, s3, b2, dropbox, sftp, webdav, nextcloud };

const std::vector<DriveType>& allDriveTypes();
// The display name ("Amazon S3"), the engine type key ("s3") and the
// default server of a kind.
std::string rawValue(DriveType type);
std::string typeName(DriveType type);
std::string typeServer(DriveType type);
// The kind whose display name is exactly `raw`.
std::optional<DriveType> driveTypeFromRaw(const std::string& raw);
// The menu tag of a kind: its position in the list of kinds (never stored).
int driveTypeTag(DriveType type);
std::optional<DriveType> driveTypeFromTag(int tag);

// A new random UUID in its 36-character upper-case text form.
std::string createUniqueID();

class Drive : public ui::ObservableObject {
public:
    // The main constructor: fields from the arguments and the record; an
    // empty id becomes a UUID text; the password is read from the keychain
    // (account = user name, service = server) when both are set.
    Drive(std::string id, std::string name, std::string type, std::string username, std::string server,
          std::string remotePath, nlohmann::json driveJSON);
    // The copy that Save stores: writes the source's fields into the
    // source's record, derives the copy's id and shares the record text.
    static std::shared_ptr<Drive> copyOf(Drive& source);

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
    void setPassword(std::string v) { changed(password_, std::move(v)); }
    void setRemotePath(std::string v) { changed(remotePath_, std::move(v)); }
    void setPort(std::string v) { changed(port_, std::move(v)); }
    void setRegion(std::string v) { changed(region_, std::move(v)); }
    void setAuthMethods(std::string v) { changed(authMethods_, std::move(v)); }
    void setPrivateKeyFile(std::string v) { changed(privateKeyFile_, std::move(v)); }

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
};

using DrivePtr = std::shared_ptr<Drive>;

} // namespace orbisk::app

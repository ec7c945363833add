// QuorvaneConnection: the backend of "quorvane" drives, the maker's own
// hosted storage service. It speaks the service's REST interface under
// "/api/v2" on the server named by the drive's option "host": listing a
// folder ("verb" "ls"), creating folders ("mkdir_batch"), storing a file as
// one streamed multipart form without a declared length, moving ("op"
// "move"), deleting, reading with Range ("alt" "media"), and the activity
// feed. Items are addressed by path; every path sent has the drive's root
// path ("remotePath") in front, so a drive rooted below the account's top
// never reaches anything outside its root. Authorisation is the OAuth 2
// refresh grant at the server's "/oauth/token".
//
// Locks: none of its own. The server address and the root path are written
// by finish_setup, before any other operation runs, and only read afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/http_connection.h"

class QuorvaneConnection : public HTTPConnection {
public:
    QuorvaneConnection();

    // The service's own search does not exist: no entries, and the page
    // token "done" so that a caller asking until "done" stops.
    ConnectionResult searchBucket(std::string path, std::string text, std::string& page_token,
                                  std::vector<RepoObject>& entries) override;
    bool is_listdirfull_supported() override { return true; }
    ConnectionResult listdirfull(std::vector<RepoObject>& entries, std::string& page_token) override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
    ConnectionResult mkdir(std::string name, std::string parent_path, int mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            const std::shared_ptr<CacheFD> file, bool* cancel) override;
    ConnectionResult rename(std::string old_path, std::string id, std::string old_parent_id, std::string new_path,
                            std::string new_parent_id, bool is_folder) override;
    ConnectionResult unlink(std::string path, std::string id, bool is_folder) override;
    void finish_setup() override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, long long offset) override;

    // A file object of the service as a record. Ids are numbers or texts;
    // a record without a usable "name" has an empty name (callers drop it).
    static RepoObject ro_from_json(const nlohmann::json& file);

    // The service path of a drive path: the root path in front; the names
    // the engine gives the top ("", "/", "0" and the File Provider's root
    // container) are the root path itself ("" for the account's top).
    std::string service_path(const std::string& path) const;
    // The "filename" of a form part: '"', CR and LF percent-encoded, so a
    // name cannot end the quoted text or start a header line of its own.
    static std::string form_file_name(const std::string& name);
    // A multipart boundary drawn for one request: "====" and 36 letters and digits.
    static std::string random_boundary();

    const std::string& server() const { return server_; }
    const std::string& root_path() const { return mountpoint; }

private:
    // The address of a service path below "/api/v2/files" (prefix "" or "/quorvane").
    std::string files_url(const std::string& prefix, const std::string& service_path) const;

    std::string server_; // scheme and host; every request address begins with it
};

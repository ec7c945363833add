// BoxConnection: the backend of "box" drives on the Box API 2.0. Items are
// addressed by their Box ids; the account's top is the folder "0", and a
// drive's "remotePath" moves its root to a folder below it (the root-path
// walk of Connection). Listings page with markers (offset paging stops at
// 10,000 items); uploads are one streamed multipart/form-data request on the
// upload host with a boundary drawn per request; downloads fetch the
// temporary address that a file's content redirects to, without the
// account's token.
//
// Locks: none of its own. The root id is written by the root-path walk
// during the engine's start, before the command server calls any operation;
// the open-download map is HTTPConnection's, under its mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/http_connection.h"

class BoxConnection : public HTTPConnection {
public:
    // The service's hosts; tests reach a fake on these names through connect-to.
    static constexpr const char* kApiHost = "https://api.box.com";
    static constexpr const char* kUploadHost = "https://upload.box.com";
    static constexpr const char* kTokenUrl = "https://api.box.com/oauth2/token";
    // Items asked for per listing page (the service's maximum).
    static constexpr int kPageSize = 1000;

    BoxConnection();

    ConnectionResult searchBucket(std::string path, std::string text, std::string& page_token,
                                  std::vector<RepoObject>& entries) override;
    ConnectionResult list_changes(std::vector<RepoObject>& entries, std::string* page_token) override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
    ConnectionResult mkdir(std::string name, std::string parent_id, int mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            const std::shared_ptr<CacheFD> file, bool* cancel) override;
    ConnectionResult rename(std::string old_path, std::string id, std::string old_parent_id, std::string new_path,
                            std::string new_parent_id, bool is_folder) override;
    ConnectionResult unlink(std::string path, std::string id, bool is_folder) override;
    std::pair<uint64_t, uint64_t> usage() override;
    void finish_setup() override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, long long offset) override;

    // A Box item object as a record (no path, no parent id).
    static RepoObject ro_from_json(const nlohmann::json& item);
    // The temporary download address of a file ("" when the content
    // request does not answer with a redirect).
    std::string get_content_url(const std::string& id);

    // The multipart pieces of an upload, around the file's bytes.
    struct UploadBody {
        std::string boundary;
        std::string content_type; // of the request
        std::string preamble;     // the attributes part and the file part's header
        std::string trailer;      // the closing delimiter
    };
    // `attributes` goes first (the service refuses attributes after the
    // file); `name` is the file part's filename.
    static UploadBody upload_body(const nlohmann::json& attributes, const std::string& name);
    // A name as the part header's quoted filename: '"', CR and LF percent-encoded.
    static std::string header_filename(const std::string& name);
    // The folder id a parent id names: "", "0" and the File Provider's root
    // container all mean the drive's root.
    std::string folder_id(const std::string& parent_id);
    // The drive path of a search hit from its "path_collection" ("" when the
    // item lies outside the drive's root).
    std::string drive_path_of(const nlohmann::json& item);
};

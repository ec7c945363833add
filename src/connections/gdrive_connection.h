// GDriveConnection: the backend of "gdrive" drives on the Google Drive API v3.
// Items are addressed by their Drive file ids. Google-apps documents are
// shown as ".webloc" link files holding the document's address; the top of
// My Drive ends with the virtual folders "Shared with Me" and "Shared
// Drives"; the hidden tree "/.kestrune" shows every file as a folder of its
// revisions. Uploads are one streamed multipart request with a boundary
// drawn for each request. The engine does not call the whole-account
// listing (listdirfull) or the changes feed (list_changes): both support
// queries answer false.
//
// Locks: `mutex` (recursive) serialises searchBucket, listdirfull,
// root_object_id and pathForID; `state_mutex` guards the My Drive root id and the root id that
// root_object_id learns, held only to copy or replace them. Order: mutex
// before state_mutex; the drive's record (KnownIds) locks inside its own calls.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/http_connection.h"
#include "connections/known_ids.h"

// The OAuth client registration Orbisk carries for Google's services (Drive
// and Cloud Storage): the application's own, or the stand-alone engine's.
struct GoogleClientRegistration {
    const char* client_id;
    const char* client_secret;
};
GoogleClientRegistration google_client_registration(bool application);

class GDriveConnection : public HTTPConnection {
public:
    static constexpr const char* kApi = "https://www.googleapis.com";
    static constexpr const char* kTokenUrl = "https://www.googleapis.com/oauth2/v4/token";
    static constexpr const char* kFolderType = "application/vnd.google-apps.folder";

    explicit GDriveConnection(KnownIds* known_ids);

    ConnectionResult searchBucket(std::string path, std::string text, std::string& page_token,
                                  std::vector<RepoObject>& entries) override;
    // The whole account, ten items a page: `page_token` empty asks for the
    // first page and becomes the next page's token, "done" after the last.
    ConnectionResult listdirfull(std::vector<RepoObject>& entries, std::string& page_token) override;
    // One page of the changes feed from `*page_token` ("latest": from now
    // on). Removed items come as deleted records holding only their id;
    // changes of shared drives are left out. The token becomes the next
    // page's, or the start of later changes after the last page.
    ConnectionResult list_changes(std::vector<RepoObject>& entries, std::string* page_token) override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
    ConnectionResult mkdir(std::string name, std::string parent_id, int mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                            const std::shared_ptr<CacheFD> file, bool* cancel) override;
    ConnectionResult rename(std::string old_path, std::string id, std::string old_parent_id, std::string new_path,
                            std::string new_parent_id, bool is_folder) override;
    ConnectionResult unlink(std::string path, std::string id, bool is_folder) override;
    std::pair<uint64_t, uint64_t> usage() override;
    std::string root_object_id() override;
    void finish_setup() override;
    std::string pathForID(std::string id) override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, long long offset) override;

    static RepoObject ro_from_json(const nlohmann::json& file);
    // The property list of a link file (the address XML-escaped).
    static std::string link_file_text(const std::string& url);
    ConnectionResult listRevisions(const std::string& file_id, std::vector<RepoObject>& entries);
    ConnectionResult listTeamDrives(std::vector<RepoObject>& entries);
    static std::string teamDriveFromPath(const std::string& path);
    // The token of the changes made from now on ("" when it cannot be read).
    std::string getStartPageToken();
    // A string literal of a Drive query: "\" and "'" escaped with "\".
    static std::string q_literal(const std::string& text);
    // The result of a failed reply: Drive's rate-limit 403 is a rate limit.
    static ConnectionResult result_for(const HTTPConnectionResponse& response);

    std::string my_drive_root() const;

private:
    std::string top_id(const std::string& parent_id); // "", "0" and the root container: the drive's root

    KnownIds* known_ids; // borrowed; the engine owns it
    std::recursive_mutex mutex;
    mutable std::mutex state_mutex;
    std::string my_drive_root_id = "root";
};

// FTPConnection: the backend of drives of type "ftp". It reaches an FTP or
// FTPS server through the FTP mode of the HTTP transport: folder listings
// with MLSD (RFC 3659) or, once a server has refused MLSD, "LIST -a" read by
// the listing-line parser; uploads and downloads as transfers; folder
// creation, rename and delete as raw commands sent after a request that
// transfers nothing. Items are addressed by drive paths below the login
// folder and the remote path, each component percent-encoded in addresses
// and relative to the drive's folder in commands, so transfers and commands
// name the same item. A removal the server refuses is "not found" when the
// listings show nothing of that name (FTP's 550 does not tell a missing
// name from a refused permission or a folder that is not empty).
//
// The encryption level reaches every request (listings, transfers and
// commands alike), so a server that requires TLS never sees the password in
// the clear. Paths with CR, LF or NUL are refused before anything is sent.
//
// Locks: `mutex` (recursive) is held by listdir, mkdir, upload, rename and
// unlink for their whole run, and guards the listing command and the reply
// log of the listing in flight; open does not take it. It is taken before
// the transport's own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connections/http_connection.h"

namespace ftp {

// One entry of an MLSD line ("fact=value;...; name"); nullopt for lines
// that name no entry: no blank, a "type" other than file or dir (cdir, pdir,
// links), or a name that is not a plain name.
std::optional<RepoObject> parse_mlsd_line(std::string line);

// One entry of a LIST line, through the listing-line parser; nullopt when
// the parser does not recognise it or the name is not a plain name.
std::optional<RepoObject> parse_list_line(std::string line);

// "YYYYMMDDHHMMSS[.fff]" (UTC) as seconds since 1970; nullopt when it does
// not start with 14 digits.
std::optional<int64_t> parse_mlsd_time(const std::string& text);

} // namespace ftp

class FTPConnection : public HTTPConnection {
public:
    FTPConnection();

    ConnectionResult searchBucket(std::string path, std::string text, std::string& pageToken,
                                  std::vector<RepoObject>& entries) override;
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& entries) override;
    ConnectionResult mkdir(std::string name, std::string parentPath, int mtime) override;
    ConnectionResult upload(std::string path, std::string id, std::string parentId, const std::shared_ptr<CacheFD> file,
                            bool* cancel) override;
    ConnectionResult rename(std::string oldPath, std::string id, std::string oldParentId, std::string newPath,
                            std::string newParentId, bool isFolder) override;
    ConnectionResult unlink(std::string path, std::string id, bool isFolder) override;
    std::string root_object_id() override;
    void finish_setup() override;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, long long offset) override;
    void authorize_request(HTTPConnectionRequest& request) override;

    // The address of a drive path: the server address and the path's
    // components percent-encoded ("/" kept).
    std::string full_uri_from_path(std::string path);
    // The listing command in use: "MLSD", or "LIST -a" once MLSD was refused.
    std::string listing_command();

    // The server's reply codes seen during one listing request.
    struct ReplyLog {
        std::vector<int> codes;
    };

private:
    // Sends raw commands after a request that transfers nothing, from the
    // drive's folder; true when the server accepted all of them.
    bool run_commands(const std::vector<std::string>& commands);
    // Lists `address` with the current listing command; the reply's body, or
    // nullopt when the request failed (`refused` then tells whether the
    // server refused the command itself with a 5xx reply).
    std::optional<std::string> list_once(const std::string& address, bool& refused);
    // Whether the server holds nothing at the drive path, from listings: the
    // nearest folder above it that lists lacks the next component of the
    // path, or has a file there where the path goes on below. False when no
    // folder up to the drive's own lists (a lost connection tells nothing).
    bool holds_nothing_at(const std::string& path);

    std::recursive_mutex mutex;
    std::string list_command = "MLSD"; // guarded by mutex
    ReplyLog reply_log;                // guarded by mutex
};

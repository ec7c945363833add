// FTPConnection's operations and its listing readers (see ftp_connection.h).
// Every failure is a generic error (code 0), but for a removal of a name the
// server does not hold, which is "not found".
#include "connections/ftp_connection.h"

#include <algorithm>
#include <cctype>

#include "connections/cache_fd.h"
#include "connections/ftp_webdav_shared.h"
#include "connections/ftpparse.h"
#include "core/logging.h"
#include "core/utils.h"

namespace {

using server_items::is_plain_name;
using server_items::made_record;

// CR or LF would end a command early and start another; NUL ends it in C.
bool safe_for_commands(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A drive path as the commands name it: relative to the drive's folder,
// empty components dropped ("/a//b" → "a/b").
std::string relative_path(const std::string& path) {
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            if (!out.empty()) out += "/";
            out += path.substr(start, end - start);
        }
        start = end + 1;
    }
    return out;
}

// Header callback of FTP listings: libcurl hands it the server's replies.
// The final line of a reply starts with three digits and a blank.
size_t record_reply(char* line, size_t size, size_t count, void* data) {
    const size_t n = size * count;
    if (n >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) && std::isdigit(static_cast<unsigned char>(line[1])) &&
        std::isdigit(static_cast<unsigned char>(line[2])) && line[3] == ' ') {
        static_cast<FTPConnection::ReplyLog*>(data)->codes.push_back((line[0] - '0') * 100 + (line[1] - '0') * 10 +
                                                                     (line[2] - '0'));
    }
    return n;
}

// Whether the failed listing was the server refusing the listing command
// itself: a data connection was set up (227/229, so the login succeeded and
// the command went out), and the last reply is "not understood / not
// implemented". A lost connection or a refused login is no such answer.
bool listing_refused(const FTPConnection::ReplyLog& log) {
    bool passive = false;
    for (size_t i = 0; i + 1 < log.codes.size(); ++i) passive = passive || log.codes[i] == 227 || log.codes[i] == 229;
    if (!passive || log.codes.empty()) return false;
    const int last = log.codes.back();
    return last == 500 || last == 501 || last == 502 || last == 504;
}

} // namespace

namespace ftp {

std::optional<int64_t> parse_mlsd_time(const std::string& text) {
    if (text.size() < 14) return std::nullopt;
    long year = 0;
    long month = 0;
    long day = 0;
    long hour = 0;
    long minute = 0;
    long second = 0;
    const char* t = text.c_str();
    if (!ftpparse_detail::getlong(t, 4, &year) || !ftpparse_detail::getlong(t + 4, 2, &month) ||
        !ftpparse_detail::getlong(t + 6, 2, &day) || !ftpparse_detail::getlong(t + 8, 2, &hour) ||
        !ftpparse_detail::getlong(t + 10, 2, &minute) || !ftpparse_detail::getlong(t + 12, 2, &second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    return ftpparse_detail::totai(year, month - 1, day) + hour * 3600 + minute * 60 + second;
}

std::optional<RepoObject> parse_mlsd_line(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // RFC 3659: the facts, each ending in ";", then one blank, then the name
    // (which may itself hold ";" and blanks).
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) return std::nullopt;
    const std::string facts = line.substr(0, blank);
    const std::string name = line.substr(blank + 1);
    if (!is_plain_name(name) || name.find_first_of("\r\n") != std::string::npos) return std::nullopt;

    RepoObject ro;
    ro.name = name;
    ro.permissions = 0755;
    size_t start = 0;
    while (start < facts.size()) {
        size_t end = facts.find(';', start);
        if (end == std::string::npos) end = facts.size();
        const std::string fact = facts.substr(start, end - start);
        start = end + 1;
        const size_t eq = fact.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = ascii_lower(fact.substr(0, eq));
        const std::string value = fact.substr(eq + 1);
        if (key == "type") {
            const std::string type = ascii_lower(value);
            if (type == "dir") {
                ro.isdir = 1;
            } else if (type != "file") {
                return std::nullopt; // cdir, pdir, links and other kinds
            }
        } else if (key == "size") {
            long size = 0;
            if (ftpparse_detail::getlong(value.c_str(), static_cast<int>(value.size()), &size)) ro.size = size;
        } else if (key == "modify") {
            if (const std::optional<int64_t> t = parse_mlsd_time(value)) ro.mtime = *t;
        }
    }
    return ro;
}

std::optional<RepoObject> parse_list_line(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    ftpparse parsed;
    if (ftpparse1(&parsed, line.data(), static_cast<int>(line.size())) != 1) return std::nullopt;
    RepoObject ro;
    ro.name.assign(parsed.name, static_cast<size_t>(parsed.namelen));
    if (!is_plain_name(ro.name) || ro.name.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    ro.isdir = parsed.flagtrycwd ? 1 : 0; // a link may be a folder: it is offered as one
    ro.size = parsed.sizetype == FTPPARSE_SIZE_BINARY ? parsed.size : 0;
    ro.mtime = parsed.mtimetype != FTPPARSE_MTIME_UNKNOWN ? static_cast<int64_t>(parsed.mtime) : 0;
    ro.permissions = 0755;
    return ro;
}

} // namespace ftp

FTPConnection::FTPConnection() { auth_kind = AuthKind::ftp; }

void FTPConnection::finish_setup() {
    std::string host = option("host");
    if (host.rfind("ftp://", 0) == 0) host = host.substr(6); // the scheme is ours to add
    std::string address = "ftp://" + host;
    if (has_option("remotePath")) address += quote_uri(option("remotePath"));
    if (!address.empty() && address.back() == '/') address.pop_back();
    const std::string password = get_password();
    {
        std::lock_guard<std::mutex> lock(credentials_mutex);
        http_username = option("username");
        http_password = password;
    }
    ftp_encryption = option("authentication");
    base_url = address;
}

std::string FTPConnection::full_uri_from_path(std::string path) {
    path = prepend_mountpoint(path);
    if (path == "/") return base_url;
    const std::string relative = relative_path(path);
    return relative.empty() ? base_url : base_url + "/" + quote_uri(relative);
}

std::string FTPConnection::listing_command() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return list_command;
}

void FTPConnection::authorize_request(HTTPConnectionRequest& request) {
    HTTPConnection::authorize_request(request);
    if (request.method != "FTP") return;
    CURL* curl = request.curl;
    // Every request of the drive, commands and downloads included.
    if (ftp_encryption == "ENC_REQ") {
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    } else if (ftp_encryption == "ENC_WANT") {
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_CONTROL));
    }
    // A download from an offset: REST before RETR (FTP has no Range).
    if (request.download && request.download->start_offset > 0) {
        curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request.download->start_offset));
    }
    // Commands ride on a request that transfers nothing.
    if (!request.postquote.empty() && request.upload == nullptr && !request.download) {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }
    // Listings note the server's replies, to tell a refused command from a failed transfer.
    if (!request.ftp_command.empty() && !request.download && request.upload == nullptr) {
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, record_reply);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply_log);
    }
}

std::optional<std::string> FTPConnection::list_once(const std::string& address, bool& refused) {
    reply_log.codes.clear();
    HTTPConnectionRequest request(address);
    request.method = "FTP";
    request.ftp_command = list_command;
    HTTPConnectionResponse response = _perform(request, 1, 0);
    refused = !response.success && listing_refused(reply_log);
    if (!response.success) return std::nullopt;
    return response.body;
}

ConnectionResult FTPConnection::listdir(std::string path, std::string, std::vector<RepoObject>& entries) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!safe_for_commands(path)) return ConnectionResultError();
    const std::string address = full_uri_from_path(path) + "/";
    bool refused = false;
    std::optional<std::string> body = list_once(address, refused);
    if (!body && refused && list_command == "MLSD") {
        KVLOG("http") << "The server refused MLSD; listings use LIST -a from now on";
        list_command = "LIST -a";
        body = list_once(address, refused);
    }
    if (!body) return ConnectionResultError();
    const bool mlsd = list_command == "MLSD";
    for (const std::string& line : split(*body, '\n')) {
        std::optional<RepoObject> ro = mlsd ? ftp::parse_mlsd_line(line) : ftp::parse_list_line(line);
        if (ro) entries.push_back(std::move(*ro));
    }
    return ConnectionResultSuccess();
}

bool FTPConnection::run_commands(const std::vector<std::string>& commands) {
    HTTPConnectionRequest request(base_url + "/");
    request.method = "FTP";
    request.postquote = commands;
    return _perform(request, 1, 0).success != 0;
}

ConnectionResult FTPConnection::mkdir(std::string name, std::string parentPath, int) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::string path = parentPath + "/" + name;
    const std::string relative = relative_path(path);
    if (!safe_for_commands(path) || relative.empty()) return ConnectionResultError();
    // MKD answers 257, which the transport does not count as success; a
    // NOOP after it ends the exchange with 200 (a failed MKD stops it first).
    if (!run_commands({"MKD " + relative, "NOOP"})) return ConnectionResultError();
    return ConnectionResult(made_record(path, 0, true));
}

ConnectionResult FTPConnection::upload(std::string path, std::string, std::string, const std::shared_ptr<CacheFD> file,
                                       bool* cancel) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!file || !safe_for_commands(path) || relative_path(path).empty()) return ConnectionResultError();
    const int64_t size = static_cast<int64_t>(file->size());
    HTTPUploadHandle handle(path, cancel);
    handle.connection = this;
    handle.cache_fd = file;
    file->set_upload_position(0);
    HTTPConnectionRequest request(full_uri_from_path(path));
    request.method = "FTP";
    request.upload = &handle;
    request.content_length = size;
    const HTTPConnectionResponse response = _perform(request, 1, 0);
    file->set_uploading(0);
    if (!response.success) return ConnectionResultError();
    return ConnectionResult(made_record(path, size, false));
}

ConnectionResult FTPConnection::rename(std::string oldPath, std::string, std::string, std::string newPath, std::string,
                                       bool isFolder) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::string from = relative_path(oldPath);
    const std::string to = relative_path(newPath);
    if (!safe_for_commands(oldPath) || !safe_for_commands(newPath) || from.empty() || to.empty()) {
        return ConnectionResultError();
    }
    if (!run_commands({"RNFR " + from, "RNTO " + to})) return ConnectionResultError();
    return ConnectionResult(made_record(newPath, 0, isFolder));
}

bool FTPConnection::holds_nothing_at(const std::string& path) {
    const std::vector<std::string> components = split(relative_path(path), '/');
    // From the name's own folder up: the nearest folder that lists decides.
    for (size_t depth = components.size(); depth-- > 0;) {
        std::string folder;
        for (size_t i = 0; i < depth; ++i) folder += "/" + components[i];
        std::vector<RepoObject> entries;
        if (!listdir(folder.empty() ? "/" : folder, "", entries).success()) continue;
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const RepoObject& e) { return e.name == components[depth]; });
        if (entry == entries.end()) return true;
        // A file where a folder of the path would be holds nothing below
        // it; a folder that is there but did not list tells nothing.
        return depth + 1 < components.size() && !entry->isdir;
    }
    return false;
}

ConnectionResult FTPConnection::unlink(std::string path, std::string, bool isFolder) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::string relative = relative_path(path);
    if (!safe_for_commands(path) || relative.empty()) return ConnectionResultError();
    if (run_commands({(isFolder ? "RMD " : "DELE ") + relative})) return ConnectionResultSuccess();
    // A 550 answers a missing name, a refused permission and a folder that
    // is not empty alike, in words that differ from server to server: the
    // listings say which. Nothing there (a removal replayed after a
    // restart, or made elsewhere meanwhile): what was to go is gone.
    if (holds_nothing_at(path)) return ConnectionResultError(kResultNotFound);
    return ConnectionResultError();
}

ConnectionResult FTPConnection::searchBucket(std::string, std::string, std::string& pageToken,
                                             std::vector<RepoObject>&) {
    // FTP has no search: the answer is complete and empty.
    pageToken = "done";
    return ConnectionResultSuccess();
}

std::string FTPConnection::root_object_id() { return "0"; }

std::shared_ptr<HTTPDownloadHandle> FTPConnection::open(std::string path, std::string, long long offset) {
    HTTPConnectionRequest request(safe_for_commands(path) ? full_uri_from_path(path) : "");
    request.method = "FTP";
    return server_items::open_download(*this, path, request, offset);
}

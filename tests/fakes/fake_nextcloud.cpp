// The Nextcloud WebDAV fake (see fake_nextcloud.h): a minimal HTTP/1.1
// server on its own sockets and the files endpoint's behaviour on a tree.
#include "fakes/fake_nextcloud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "core/digests.h"
#include "core/utils.h"

namespace orbisk_test {

namespace {

// Serves a small WebDAV tree kept in memory. A listener thread accepts connections and gives each
// its own thread, which reads one request, records it, offers it to the fault hook and otherwise
// lets answer() read or change the tree, then sends one reply and closes. Tree keys are decoded
// paths with a leading and no trailing slash, and the root is "". One mutex guards the tree, the
// request log, the fault and the connection list; propfind, move, response_xml and
// parent_is_folder take no lock and need the caller to hold it, while search locks for itself.
constexpr const char* kDavRoot = "/remote.php/dav";

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Percent-encodes each byte outside the unreserved set, keeping "/", as
// Nextcloud writes its hrefs.
std::string encode_path(const std::string& path) { return quote_uri(path); }

// Formats in UTC, so the literal "GMT" holds: 1'600'000'000 gives "Sun, 13 Sep 2020 12:26:40 GMT"
// in the C locale.
std::string http_date(int64_t t) {
    const time_t value = static_cast<time_t>(t);
    struct tm parts {};
    gmtime_r(&value, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// A status outside this list, such as a 503 from a fault, goes out with the placeholder phrase
// "Status"; the number still carries the meaning.
std::string reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    default: return "Status";
    }
}

// send may take only part of the bytes, so the loop goes on from what was accepted. MSG_NOSIGNAL
// turns a client that has hung up into a false result instead of a SIGPIPE that would end the test
// process.
bool send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// "/a/b" gives "/a", and "/a" gives "", the root's key. The root is its own parent, which loops
// over children have to allow for.
std::string parent_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// SQL LIKE with "%" and "_" wildcards, without regard to ASCII case.
bool like(const std::string& text, const std::string& pattern, size_t t = 0, size_t p = 0) {
    while (p < pattern.size()) {
        if (pattern[p] == '%') {
            // Tries each possible length for the "%", including none and the whole rest. With
            // "report.txt" and "%port%", k = 0 and 1 fail, k = 2 matches "port", and the last "%"
            // takes ".txt".
            for (size_t k = t; k <= text.size(); ++k) {
                if (like(text, pattern, k, p + 1)) return true;
            }
            return false;
        }
        // Pattern characters remain but the text is used up; only "%" can match nothing, and that
        // case was handled above.
        if (t == text.size()) return false;
        if (pattern[p] != '_' && std::tolower(static_cast<unsigned char>(pattern[p])) !=
                                     std::tolower(static_cast<unsigned char>(text[t]))) {
            return false;
        }
        ++t;
        ++p;
    }
    // The pattern has to cover the whole text: "ab" does not match "abc".
    return t == text.size();
}

// Searches depth first through the given element, its later siblings and their descendants,
// ignoring namespace prefixes, so "d:href" and "href" both match "href". To stay inside one
// element, pass its first child; a null start gives null.
const tinyxml2::XMLElement* find_element(const tinyxml2::XMLElement* element, const std::string& local) {
    for (; element != nullptr; element = element->NextSiblingElement()) {
        std::string name = element->Name();
        const size_t colon = name.find(':');
        if (colon != std::string::npos) name = name.substr(colon + 1);
        if (name == local) return element;
        if (const tinyxml2::XMLElement* inner = find_element(element->FirstChildElement(), local)) return inner;
    }
    return nullptr;
}

// A missing element and one without text both read as "", so results of find_element can be passed
// in unchecked.
std::string text_of(const tinyxml2::XMLElement* element) {
    return element != nullptr && element->GetText() != nullptr ? element->GetText() : "";
}

// Declares the d, oc and nc prefixes that the fragments from response_xml use; without this
// opening tag they would not be well-formed XML.
constexpr const char* kMultistatusOpen =
    "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:s=\"http://sabredav.org/ns\" "
    "xmlns:oc=\"http://owncloud.org/ns\" xmlns:nc=\"http://nextcloud.org/ns\">";
constexpr const char* kMultistatusClose = "</d:multistatus>\n";

} // namespace

// Keys were lowered while the request was parsed, so the name asked for has to be lower case too.
// An absent header and an empty one look the same.
std::string FakeNextcloud::Request::header(const std::string& lower_name) const {
    auto found = headers.find(lower_name);
    return found == headers.end() ? "" : found->second;
}

FakeNextcloud::FakeNextcloud(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
    // The root has to exist from the start: parent_is_folder("/a") looks up "", and without this
    // node each PUT or MKCOL at the top level would answer 409.
    tree_[""] = Node{true, "", 1'600'000'000, next_id_++};
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the zeroed address is 0, so bind picks a free one and getsockname writes it back
    // into address.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("FakeNextcloud: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses the listening socket and the wake pipe. The socket
    // already listens, so a client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
}

FakeNextcloud::~FakeNextcloud() {
    // Nobody reads the byte written to the pipe, so it stays readable and wakes the listener and
    // every connection thread waiting in poll, not just the first one.
    stopping_ = true;
    const char byte = 1;
    (void)::write(wake_[1], &byte, 1);
    // The listener ends first, so no connection can be added after the list is taken below.
    thread_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The threads are joined from a local list without the lock: a connection still at work
        // needs mutex_ to record or answer its request, and joining it under the lock would
        // deadlock. The descriptors are closed last because those threads poll the pipe.
        connections.swap(connections_);
    }
    for (auto& connection : connections) connection.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string FakeNextcloud::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeNextcloud::files_url() const { return origin() + kDavRoot + "/files/" + user_; }

void FakeNextcloud::put_file(const std::string& path, std::string bytes, int64_t mtime) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Parent folders are neither checked nor created, so a test adds them with put_folder first.
    // Each write takes a new id, and since the ETag is made from the id, replacing a file changes
    // its ETag.
    tree_[path] = Node{false, std::move(bytes), mtime, next_id_++};
}

void FakeNextcloud::put_folder(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    tree_[path] = Node{true, "", 1'600'000'000, next_id_++};
}

bool FakeNextcloud::exists(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tree_.count(path) != 0;
}

bool FakeNextcloud::is_folder(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = tree_.find(path);
    return found != tree_.end() && found->second.folder;
}

std::optional<std::string> FakeNextcloud::file(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = tree_.find(path);
    // A missing path and a folder both give nullopt; an empty file gives an empty string.
    if (found == tree_.end() || found->second.folder) return std::nullopt;
    return found->second.bytes;
}

// Applies to requests that finish arriving after this call; an empty function turns faults off
// again.
void FakeNextcloud::set_fault(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    fault_ = std::move(fault);
}

std::vector<FakeNextcloud::Request> FakeNextcloud::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so a test can walk through it while connections go on recording.
    return requests_;
}

void FakeNextcloud::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

void FakeNextcloud::serve() {
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Looked at before accept, so a client waiting in the queue does not delay stopping.
        if (fds[1].revents != 0 || stopping_) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // Finished threads stay in the list until the destructor joins them.
        connections_.emplace_back([this, fd] { serve_connection(fd); });
    }
}

void FakeNextcloud::serve_connection(int fd) {
    std::string data;
    char buffer[65536];
    size_t header_end = std::string::npos;
    // A recv may bring part of the header or run on into the body, so bytes are gathered until the
    // blank line appears. A wake-up or a client that closes before then ends the connection
    // without a record or a reply.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        pollfd pfd[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(pfd, 2, -1) <= 0 || pfd[1].revents != 0) {
            ::close(fd);
            return;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ::close(fd);
            return;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    Request request;
    const std::string head = data.substr(0, header_end);
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const size_t space1 = request_line.find(' ');
    const size_t space2 = request_line.find(' ', space1 + 1);
    request.method = request_line.substr(0, space1);
    request.target = request_line.substr(space1 + 1, space2 - space1 - 1);
    // head stops before the blank line, so its last header has no line break and the search gives
    // npos, which ends the loop. A request without headers starts at npos and skips it.
    while (line_end != std::string::npos && line_end < head.size()) {
        const size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // For a value that is blank, find_first_not_of gives npos and erase clears the whole
        // string.
        value.erase(0, value.find_first_not_of(' '));
        // A repeated header keeps its last value.
        request.headers[lower(line.substr(0, colon))] = value;
    }
    // These body bytes came in together with the header; the loop below fetches only the rest.
    request.body = data.substr(header_end + 4);
    // Without a Content-Length the text is "", which parses as 0, so no more is read.
    const size_t wanted = static_cast<size_t>(std::strtoull(request.header("content-length").c_str(), nullptr, 10));
    while (request.body.size() < wanted) {
        pollfd pfd[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(pfd, 2, -1) <= 0 || pfd[1].revents != 0) {
            ::close(fd);
            return;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.body.append(buffer, static_cast<size_t>(n));
    }

    Reply reply;
    Fault fault;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the fault or the answer runs, so refused and faulted requests show up in
        // requests() as well.
        requests_.push_back(request);
        fault = fault_;
    }
    // Works on a copy outside the lock, so a fault may block or call the fake's own methods
    // without deadlock. When it returns nullopt, the request gets its normal answer.
    std::optional<Reply> faulted = fault ? fault(request) : std::nullopt;
    reply = faulted ? *faulted : answer(request);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(request.method == "HEAD" ? 0 : reply.body.size()) + "\r\n";
    // Matches the one request served per connection; a client has to connect again for the next.
    out += "Connection: close\r\n\r\n";
    if (request.method != "HEAD") out += reply.body;
    send_all(fd, out);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// Turns a request target into a tree key, or nullopt when it lies outside the user's files. For
// user "ann", "/remote.php/dav/files/ann/a//b/" gives "/a/b", and the files root itself gives "".
std::optional<std::string> FakeNextcloud::user_path(const std::string& target) const {
    std::string raw = target.substr(0, target.find('?'));
    // A Destination header carries a full URL, so scheme and host are cut off before the path is
    // compared.
    const size_t scheme = raw.find("://");
    if (scheme != std::string::npos) {
        const size_t slash = raw.find('/', scheme + 3);
        raw = slash == std::string::npos ? "/" : raw.substr(slash);
    }
    const std::string root = std::string(kDavRoot) + "/files/" + user_;
    if (raw.compare(0, root.size(), root) != 0) return std::nullopt;
    raw = raw.substr(root.size());
    // The prefix has to end at a component boundary, or "/files/annie" would pass for user "ann".
    if (!raw.empty() && raw[0] != '/') return std::nullopt;
    std::string path;
    size_t start = 0;
    while (start <= raw.size()) {
        size_t end = raw.find('/', start);
        if (end == std::string::npos) end = raw.size();
        // Empty components are dropped, so doubled and trailing slashes lead to the same key.
        if (end > start) {
            // Split first and decoded after, so an encoded slash cannot act as a separator; the
            // next check refuses it, along with "." and "..", which the tree has no notion of.
            const std::string component = unquote_uri(raw.substr(start, end - start));
            if (component == "." || component == ".." || component.find('/') != std::string::npos) return std::nullopt;
            path += "/" + component;
        }
        start = end + 1;
    }
    return path;
}

std::string FakeNextcloud::href_of(const std::string& path, bool folder) const {
    return std::string(kDavRoot) + "/files/" + user_ + encode_path(path) + (folder ? "/" : "");
}

// The caller holds mutex_. False both when the parent is missing and when it is a file.
bool FakeNextcloud::parent_is_folder(const std::string& path) const {
    auto found = tree_.find(parent_of(path));
    return found != tree_.end() && found->second.folder;
}

std::string FakeNextcloud::response_xml(const std::string& path, const Node& node) const {
    std::string xml = "<d:response><d:href>" + href_of(path, node.folder) + "</d:href><d:propstat><d:prop>";
    xml += "<d:getlastmodified>" + http_date(node.mtime) + "</d:getlastmodified>";
    // The id changes with each write but not on a move, so it serves as both ETag and file id.
    xml += "<d:getetag>&quot;" + std::to_string(node.id) + "&quot;</d:getetag>";
    xml += "<oc:fileid>" + std::to_string(node.id) + "</oc:fileid>";
    if (node.folder) {
        int64_t size = 0;
        // A folder's size is the sum of the files at any depth below it. With 3 bytes in "/a/x"
        // and 4 in "/a/b/y", "/a" reports 7; the "/" in the prefix keeps "/ab/z" out.
        for (const auto& [p, n] : tree_) {
            if (!n.folder && p.compare(0, path.size() + 1, path + "/") == 0) size += static_cast<int64_t>(n.bytes.size());
        }
        xml += "<d:resourcetype><d:collection/></d:resourcetype><oc:size>" + std::to_string(size) + "</oc:size>";
    } else {
        xml += "<d:resourcetype/><d:getcontentlength>" + std::to_string(node.bytes.size()) +
               "</d:getcontentlength><d:getcontenttype>application/octet-stream</d:getcontenttype>"
               "<nc:has-preview>false</nc:has-preview>";
    }
    xml += "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    return xml;
}

FakeNextcloud::Reply FakeNextcloud::answer(const Request& request) {
    const std::string credentials = user_ + ":" + password_;
    const std::string expected =
        "Basic " + encode_base64(reinterpret_cast<const unsigned char*>(credentials.data()),
                                 static_cast<unsigned int>(credentials.size()));
    // Credentials are checked before anything else, so a wrong password gives 401 even for paths
    // that do not exist.
    if (request.header("authorization") != expected) {
        return Reply{401, {{"WWW-Authenticate", "Basic realm=\"Nextcloud\", charset=\"UTF-8\""}}, ""};
    }
    // Handled before user_path because its target is the DAV root, outside the user's files, and
    // before the lock below because search takes the same non-recursive mutex itself.
    if (request.method == "SEARCH") return search(request);
    const std::optional<std::string> path = user_path(request.target);
    if (!path) return Reply{404, {}, ""};

    // Held to the end of the method, so each check and the change that depends on it are one step
    // for other connections; propfind and move rely on it.
    std::lock_guard<std::mutex> lock(mutex_);
    auto node = tree_.find(*path);
    const bool found = node != tree_.end();
    if (request.method == "PROPFIND") {
        if (!found) return Reply{404, {}, ""};
        return propfind(*path, request.header("depth"));
    }
    if (request.method == "GET" || request.method == "HEAD") {
        if (!found || node->second.folder) return Reply{404, {}, ""};
        const std::string& bytes = node->second.bytes;
        const std::string range = request.header("range");
        if (range.rfind("bytes=", 0) == 0) {
            // Takes the start of the range and serves from there to the end: "bytes=4-" on 10
            // bytes gives "bytes 4-9/10" and the last six bytes. A start of 10 would give 416.
            const size_t from = static_cast<size_t>(std::strtoull(range.c_str() + 6, nullptr, 10));
            if (from >= bytes.size() && !bytes.empty()) return Reply{416, {}, ""};
            return Reply{206,
                         {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) +
                                                "/" + std::to_string(bytes.size())}},
                         bytes.substr(std::min(from, bytes.size()))};
        }
        return Reply{200, {{"Last-Modified", http_date(node->second.mtime)}}, bytes};
    }
    if (request.method == "PUT") {
        if (found && node->second.folder) return Reply{405, {}, ""};
        // Parents are not created on the way: a client has to send MKCOL for each missing level
        // first.
        if (!parent_is_folder(*path)) return Reply{409, {}, ""};
        tree_[*path] = Node{false, request.body, static_cast<int64_t>(time(nullptr)), next_id_++};
        // found was taken before the write, so it still tells a replaced file (204) from a new one
        // (201).
        return Reply{found ? 204 : 201, {}, ""};
    }
    if (request.method == "MKCOL") {
        // An existing file or folder at the path both give 405, which a client can read as
        // "already there".
        if (found) return Reply{405, {}, ""};
        if (!parent_is_folder(*path)) return Reply{409, {}, ""};
        tree_[*path] = Node{true, "", static_cast<int64_t>(time(nullptr)), next_id_++};
        return Reply{201, {}, ""};
    }
    if (request.method == "DELETE") {
        // The root cannot be deleted; later lookups of top-level parents depend on it.
        if (!found || path->empty()) return Reply{found ? 403 : 404, {}, ""};
        for (auto it = tree_.begin(); it != tree_.end();) {
            // Removes the node and everything below it. The added "/" keeps "/ab" when "/a" is
            // deleted, and erase returns the next valid iterator.
            if (it->first == *path || it->first.compare(0, path->size() + 1, *path + "/") == 0) {
                it = tree_.erase(it);
            } else {
                ++it;
            }
        }
        return Reply{204, {}, ""};
    }
    if (request.method == "MOVE") return move(request, *path);
    return Reply{405, {}, ""};
}

FakeNextcloud::Reply FakeNextcloud::propfind(const std::string& path, const std::string& depth) {
    std::string xml = kMultistatusOpen;
    // The caller has already found the path; at() would throw for a missing one.
    const Node& self = tree_.at(path);
    xml += response_xml(path, self);
    // Depth "0" lists the node alone; other values, or no header, add the direct children but
    // nothing deeper. The folder itself comes first in the reply.
    if (self.folder && depth != "0") {
        for (const auto& [p, n] : tree_) {
            // The root counts as its own parent, so without the test against path it would be
            // listed twice.
            if (!p.empty() && p != path && parent_of(p) == path) xml += response_xml(p, n);
        }
    }
    xml += kMultistatusClose;
    return Reply{207, {{"Content-Type", "application/xml; charset=utf-8"}}, xml};
}

FakeNextcloud::Reply FakeNextcloud::move(const Request& request, const std::string& path) {
    const std::optional<std::string> destination = user_path(request.header("destination"));
    // A destination outside the user's files is refused, as Nextcloud does.
    if (!destination) return Reply{403, {}, ""};
    auto node = tree_.find(path);
    if (node == tree_.end() || path.empty()) return Reply{404, {}, ""};
    // A folder cannot move onto itself or into its own subtree, for example "/a" to "/a/b".
    if (*destination == path || destination->compare(0, path.size() + 1, path + "/") == 0) return Reply{403, {}, ""};
    // Taken before the loop, which removes the old destination; it decides between 204 and 201 at
    // the end.
    const bool exists = tree_.count(*destination) != 0;
    // Only an explicit "F" protects the destination; without the header it is replaced.
    if (exists && request.header("overwrite") == "F") return Reply{412, {}, ""};
    if (!parent_is_folder(*destination)) return Reply{409, {}, ""};
    // Moved nodes wait in a separate map, because under their new keys the running loop could take
    // them for the old destination and erase them.
    std::map<std::string, Node> moved;
    for (auto it = tree_.begin(); it != tree_.end();) {
        // Tested before the destination: in a move of "/a/b" to "/a", the key "/a/b/c" lies under
        // both and has to be kept, ending up as "/a/c".
        if (it->first == path || it->first.compare(0, path.size() + 1, path + "/") == 0) {
            // Swaps the leading path and keeps the rest: moving "/a" to "/b" turns "/a/x" into
            // "/b/x". The node is copied whole, so id, ETag and modification time survive the
            // move.
            moved[*destination + it->first.substr(path.size())] = it->second;
            it = tree_.erase(it);
        } else if (it->first == *destination || it->first.compare(0, destination->size() + 1, *destination + "/") == 0) {
            it = tree_.erase(it); // replaced
        } else {
            ++it;
        }
    }
    // insert does not overwrite existing keys, which is enough because the loop has cleared the
    // destination and everything below it.
    tree_.insert(moved.begin(), moved.end());
    return Reply{exists ? 204 : 201, {}, ""};
}

FakeNextcloud::Reply FakeNextcloud::search(const Request& request) {
    if (request.target != std::string(kDavRoot) + "/") return Reply{405, {}, ""};
    tinyxml2::XMLDocument doc;
    if (doc.Parse(request.body.data(), request.body.size()) != tinyxml2::XML_SUCCESS) return Reply{400, {}, ""};
    const tinyxml2::XMLElement* root = doc.RootElement();
    const tinyxml2::XMLElement* scope = find_element(root, "scope");
    const tinyxml2::XMLElement* like_element = find_element(root, "like");
    if (scope == nullptr || like_element == nullptr) return Reply{400, {}, ""};
    // Starts at the children of scope, so an href elsewhere in the query is not picked up.
    std::string href = text_of(find_element(scope->FirstChildElement(), "href"));
    const std::string depth = text_of(find_element(scope->FirstChildElement(), "depth"));
    const std::string pattern = text_of(find_element(like_element->FirstChildElement(), "literal"));
    const std::string user_root = "/files/" + user_;
    // Accepts a scope written without the leading slash: "files/ann/Docs" is treated as
    // "/files/ann/Docs".
    if (!href.empty() && href[0] != '/') href = "/" + href;
    if (href.compare(0, user_root.size(), user_root) != 0) return Reply{400, {}, ""};
    // What follows the user's root becomes the tree key once trailing slashes are cut:
    // "/files/ann/Docs/" gives "/Docs", and the root itself gives "".
    std::string scope_path = href.substr(user_root.size());
    while (!scope_path.empty() && scope_path.back() == '/') scope_path.pop_back();

    std::lock_guard<std::mutex> lock(mutex_);
    auto folder = tree_.find(scope_path);
    if (folder == tree_.end() || !folder->second.folder) return Reply{404, {}, ""};
    std::string xml = kMultistatusOpen;
    for (const auto& [p, n] : tree_) {
        // Keeps what lies below the scope; the scope folder itself is not a result.
        if (p.compare(0, scope_path.size() + 1, scope_path + "/") != 0) continue;
        // Unless the depth is "infinity", only direct children count.
        if (depth != "infinity" && parent_of(p) != scope_path) continue;
        // The pattern is held against the last path component alone, so a folder's name does not
        // make its contents match.
        if (!like(name_of(p), pattern)) continue;
        xml += response_xml(p, n);
    }
    xml += kMultistatusClose;
    return Reply{207, {{"Content-Type", "application/xml; charset=utf-8"}}, xml};
}

} // namespace orbisk_test

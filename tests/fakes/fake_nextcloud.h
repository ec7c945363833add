// FakeNextcloud: a small WebDAV server on 127.0.0.1 (a free port) that
// answers like a Nextcloud server's files endpoint as its WebDAV documents
// describe it: one user's files under /remote.php/dav/files/<user>/, HTTP
// basic credentials on every request, PROPFIND (depth 0 and 1) answered with
// the "d:", "oc:" and "nc:" prefixes, MKCOL, PUT, GET with ranges, MOVE
// (Destination as a full or server-absolute address, Overwrite), DELETE, and
// SEARCH at /remote.php/dav/ (a basicsearch with a scope, a depth and a
// "like" on the display name). It records every request, and a test can put
// a fault in front of the normal answers.
//
// It speaks HTTP/1.1 itself (one request per connection, a thread per
// connection) because WebDAV's methods are not ordinary ones.
//
// Lock order: `mutex_` guards the tree, the records and the fault; the
// connection threads take it only around those, never while writing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbisk_test {

class FakeNextcloud {
public:
    struct Request {
        std::string method;
        std::string target; // raw, as sent
        std::map<std::string, std::string> headers; // names in lower case
        std::string body;
        std::string header(const std::string& lower_name) const;
    };
    struct Reply {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    // A fault answers a request in place of the server when it returns a reply.
    using Fault = std::function<std::optional<Reply>(const Request&)>;

    FakeNextcloud(std::string user, std::string password);
    ~FakeNextcloud();
    FakeNextcloud(const FakeNextcloud&) = delete;
    FakeNextcloud& operator=(const FakeNextcloud&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string origin() const;
    // The user's files address: origin + "/remote.php/dav/files/<user>".
    std::string files_url() const;

    // The tree, by decoded path below the user's root ("/a/b.txt").
    void put_file(const std::string& path, std::string bytes, int64_t mtime = 1'600'000'000);
    void put_folder(const std::string& path);
    bool exists(const std::string& path) const;
    bool is_folder(const std::string& path) const;
    std::optional<std::string> file(const std::string& path) const;

    void set_fault(Fault fault);
    std::vector<Request> requests() const;
    void clear_requests();

private:
    struct Node {
        bool folder = false;
        std::string bytes;
        int64_t mtime = 0;
        int64_t id = 0;
    };

    void serve();
    void serve_connection(int fd);
    Reply answer(const Request& request);
    Reply propfind(const std::string& path, const std::string& depth);
    Reply search(const Request& request);
    Reply move(const Request& request, const std::string& path);
    // The decoded path below the user's root of a raw target, or nullopt
    // when it lies elsewhere.
    std::optional<std::string> user_path(const std::string& target) const;
    std::string href_of(const std::string& path, bool folder) const;
    std::string response_xml(const std::string& path, const Node& node) const;
    bool parent_is_folder(const std::string& path) const;

    std::string user_;
    std::string password_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::map<std::string, Node> tree_; // "" is the user's root
    int64_t next_id_ = 100;
    std::vector<Request> requests_;
    Fault fault_;
    std::vector<std::thread> connections_;
};

} // namespace orbisk_test

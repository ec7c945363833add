// The HTTP/1.1 side of the loopback S3 peer (demo_peer.cpp):
// one connection's buffered reads of request heads, request bodies with
// their framings (Content-Length, chunked, and the aws-chunked framing of
// streaming uploads, decoded in layers), and responses written whole or with
// the body sent from memory and files (sendfile). Bodies are read with large
// reads straight into the caller's buffer; only heads and chunk lines pass
// through the small connection buffer.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace demo_peer {

// A request's head: names of headers in lower case.
struct Request {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) return v;
        }
        return "";
    }
    bool has(const std::string& name) const {
        for (const auto& h : headers) {
            if (h.first == name) return true;
        }
        return false;
    }
};

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

inline std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

// One accepted connection: a small buffer for heads and chunk lines; body
// bytes past it are read straight into the caller's memory.
class Conn {
public:
    explicit Conn(int fd) : fd_(fd) {
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Conn() { ::close(fd_); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    int fd() const { return fd_; }

    // The next request's head; false at the end of the connection or on a
    // head that is not HTTP.
    bool read_head(Request& out) {
        size_t end;
        while ((end = buffer_.find("\r\n\r\n", at_)) == std::string::npos) {
            if (buffer_.size() - at_ > (64u << 10)) return false;
            if (!fill()) return false;
        }
        const std::string head = buffer_.substr(at_, end - at_);
        at_ = end + 4;
        size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const size_t s1 = first.find(' '), s2 = first.rfind(' ');
        if (s1 == std::string::npos || s2 == s1) return false;
        out = Request{};
        out.method = first.substr(0, s1);
        out.target = first.substr(s1 + 1, s2 - s1 - 1);
        out.version = first.substr(s2 + 1);
        while (line_end != std::string::npos) {
            const size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            out.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
        }
        return true;
    }

    // Up to n body bytes: what the buffer holds first, then one read from
    // the socket into dst (all n of them with `all`). 0 at the end, -1 on error.
    ssize_t read_body(char* dst, size_t n, bool all) {
        if (at_ < buffer_.size()) {
            const size_t k = std::min(n, buffer_.size() - at_);
            std::memcpy(dst, buffer_.data() + at_, k);
            at_ += k;
            compact();
            return static_cast<ssize_t>(k);
        }
        for (;;) {
            const ssize_t k = ::recv(fd_, dst, n, all ? MSG_WAITALL : 0);
            if (k < 0 && errno == EINTR) continue;
            return k;
        }
    }

    // Gives bytes read past a body back, for the next request.
    void unread(const char* data, size_t n) {
        buffer_.insert(at_, data, n);
    }

    bool send_all(const char* data, size_t n, bool more = false) {
        while (n > 0) {
            const ssize_t k = ::send(fd_, data, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            data += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    // `length` bytes of file `file` from `offset`, without a copy through here.
    bool send_file(int file, uint64_t offset, uint64_t length) {
        off_t at = static_cast<off_t>(offset);
        while (length > 0) {
            const ssize_t k = ::sendfile(fd_, file, &at, static_cast<size_t>(std::min<uint64_t>(length, 1u << 30)));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;
            length -= static_cast<uint64_t>(k);
        }
        return true;
    }

private:
    bool fill() {
        compact();
        char chunk[16384];
        ssize_t k;
        do {
            k = ::recv(fd_, chunk, sizeof chunk, 0);
        } while (k < 0 && errno == EINTR);
        if (k <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(k));
        return true;
    }
    void compact() {
        if (at_ == buffer_.size()) {
            buffer_.clear();
            at_ = 0;
        } else if (at_ > (32u << 10)) {
            buffer_.erase(0, at_);
            at_ = 0;
        }
    }

    int fd_;
    std::string buffer_;
    size_t at_ = 0;
};

// A request body, read in layers.
class Source {
public:
    virtual ~Source() = default;
    // Up to n bytes into dst; 0 at the body's end, -1 on a broken body.
    virtual ssize_t read(char* dst, size_t n) = 0;
    // Bytes a layer above read past its own end.
    virtual void unread(const char* data, size_t n) = 0;
};

// The body on the socket: exactly `length` bytes, or (unbounded) whatever
// comes, for a chunked framing above that finds its own end.
class SocketBody : public Source {
public:
    SocketBody(Conn& conn, uint64_t length, bool bounded) : conn_(conn), left_(length), bounded_(bounded) {}
    ssize_t read(char* dst, size_t n) override {
        if (bounded_) {
            if (left_ == 0) return 0;
            n = static_cast<size_t>(std::min<uint64_t>(n, left_));
        }
        const ssize_t k = conn_.read_body(dst, n, bounded_);
        if (k <= 0) return -1;
        if (bounded_) left_ -= static_cast<uint64_t>(k);
        return k;
    }
    void unread(const char* data, size_t n) override {
        conn_.unread(data, n);
        if (bounded_) left_ += n;
    }
    uint64_t left() const { return bounded_ ? left_ : 0; }

private:
    Conn& conn_;
    uint64_t left_;
    bool bounded_;
};

// The chunk framing over a source: "<hex size>[;extensions]\r\n<bytes>\r\n"
// until a chunk of size 0 and its trailer lines. It is both HTTP's chunked
// coding and the aws-chunked coding of streaming uploads (whose extensions
// carry chunk signatures, not checked here).
class ChunkedBody : public Source {
public:
    explicit ChunkedBody(Source& in) : in_(in) {}
    ssize_t read(char* dst, size_t n) override {
        if (ended_) return 0;
        if (left_ == 0) {
            std::string line;
            if (started_ && (!next_line(line) || !line.empty())) return -1;
            started_ = true;
            if (!next_line(line)) return -1;
            char* end = nullptr;
            const unsigned long long size = std::strtoull(line.c_str(), &end, 16);
            if (end == line.c_str()) return -1;
            if (size == 0) {
                // Trailer lines up to the empty one.
                do {
                    if (!next_line(line)) return -1;
                } while (!line.empty());
                ended_ = true;
                if (at_ < held_.size()) in_.unread(held_.data() + at_, held_.size() - at_);
                held_.clear();
                at_ = 0;
                return 0;
            }
            left_ = size;
        }
        n = static_cast<size_t>(std::min<uint64_t>(n, left_));
        ssize_t k;
        if (at_ < held_.size()) {
            k = static_cast<ssize_t>(std::min(n, held_.size() - at_));
            std::memcpy(dst, held_.data() + at_, static_cast<size_t>(k));
            at_ += static_cast<size_t>(k);
        } else {
            k = in_.read(dst, n);
            if (k <= 0) return -1;
        }
        left_ -= static_cast<uint64_t>(k);
        return k;
    }
    void unread(const char* data, size_t n) override { held_.insert(at_, data, n); }

private:
    bool next_line(std::string& line) {
        for (;;) {
            const size_t end = held_.find("\r\n", at_);
            if (end != std::string::npos) {
                line = held_.substr(at_, end - at_);
                at_ = end + 2;
                return true;
            }
            if (held_.size() - at_ > 8192) return false;
            held_.erase(0, at_);
            at_ = 0;
            char chunk[4096];
            const ssize_t k = in_.read(chunk, sizeof chunk);
            if (k <= 0) return false;
            held_.append(chunk, static_cast<size_t>(k));
        }
    }

    Source& in_;
    std::string held_;
    size_t at_ = 0;
    uint64_t left_ = 0;
    bool started_ = false, ended_ = false;
};

inline const char* status_text(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Unknown";
    }
}

// Dates as HTTP headers and S3's XML write them.
inline std::string utc_text(int64_t ms, const char* format) {
    const time_t t = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}
inline std::string http_date(int64_t ms) { return utc_text(ms, "%a, %d %b %Y %H:%M:%S GMT"); }
inline std::string iso_date(int64_t ms) {
    char out[80];
    std::snprintf(out, sizeof out, "%s.%03dZ", utc_text(ms, "%Y-%m-%dT%H:%M:%S").c_str(), static_cast<int>(ms % 1000));
    return out;
}
// Seconds of an HTTP date, -1 when it is not one.
inline int64_t parse_http_date(const std::string& text) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
    if (end == nullptr) return -1;
    return static_cast<int64_t>(timegm(&tm));
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The status line and headers of a response (Content-Length included).
inline std::string response_head(int status, const Headers& headers, uint64_t length, bool close) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
    for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
    if (status != 304 && status != 204) head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

} // namespace demo_peer

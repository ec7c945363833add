// One request and its answer in the loopback S3 peer
// (demo_peer.cpp): the exchange with its parsed target, answers with S3's
// headers and XML errors, and the request's body received into a blob with
// its MD5 (large bodies straight into their own memory with the MD5 taken on
// another thread behind the reads, or past the memory limit into a file).
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "peer_http.h"
#include "peer_store.h"
#include "peer_text.h"

namespace demo_peer {

// Bodies up to this size go into plain memory; larger ones into anonymous
// memory up to the peer's limit (--memory MiB), past it into files.
constexpr uint64_t kInMemory = 1u << 20;
// Starts at 4 GiB (4096 MiB shifted by 20 bits). receive passes it to Blob::map, and a body map
// turns down takes the file path.
inline uint64_t g_memory_limit = 4096ull << 20;
// 4 MiB, both the largest piece handed to the MD5 thread at once and the size of the ring's
// buffers on the file path.
constexpr size_t kReadBlock = 4u << 20;

// The folder of the unnamed files.
inline std::string g_dir = "/tmp";

// ---------------------------------------------------------------- one exchange

struct Exchange {
    // Borrowed, so the connection must outlive the exchange.
    Conn& conn;
    Request req;
    std::string bucket, key;
    std::map<std::string, std::string> query; // decoded
    std::string request_id;
    int status = 0;
    uint64_t sent = 0;
    // respond writes this into the response head, so whatever may set it, above all reading the
    // body, has to happen before the answer.
    bool close = false;
    // Set as soon as receive starts, even if it then fails, so that discard never reads a second
    // time.
    bool body_read = false;

    bool has(const std::string& q) const { return query.count(q) != 0; }
    // Gives "" both for a missing parameter and for one without a value; has() tells the two
    // apart.
    std::string q(const std::string& name) const {
        const auto it = query.find(name);
        return it == query.end() ? "" : it->second;
    }

    Headers base_headers() const {
        return {{"x-amz-request-id", request_id},
                {"x-amz-id-2", request_id},
                {"Date", http_date(now_ms())},
                {"Server", "AmazonS3"}};
    }

    // The extra headers follow the base ones. A HEAD answer still carries the Content-Type and
    // size of the body it leaves out, and sent stays 0. A failed send only marks the connection
    // for closing; the caller gets no result.
    void respond(int code, Headers extra, const std::string& body, const std::string& type = "application/xml") {
        status = code;
        Headers headers = base_headers();
        if (!body.empty()) headers.emplace_back("Content-Type", type);
        for (auto& h : extra) headers.push_back(std::move(h));
        const bool head_only = req.method == "HEAD";
        const std::string head = response_head(code, headers, body.size(), close);
        if (head_only || body.empty()) {
            if (!conn.send_all(head.data(), head.size())) close = true;
            return;
        }
        std::string all = head + body;
        if (!conn.send_all(all.data(), all.size())) close = true;
        sent = body.size();
    }

    // inner goes in as it is, so callers must have escaped the text in it.
    void xml(int code, const std::string& root, const std::string& inner, Headers extra = {}) {
        respond(code, std::move(extra), std::string(kXmlHead) + "<" + root + kNs + ">" + inner + "</" + root + ">");
    }

    void error(int code, const std::string& s3_code, const std::string& message, Headers extra = {}) {
        std::string inner = tag("Code", s3_code) + tag("Message", xml_escape(message));
        if (!bucket.empty()) inner += tag("BucketName", xml_escape(bucket));
        if (!key.empty()) inner += tag("Key", xml_escape(key));
        inner += tag("Resource", xml_escape(req.target)) + tag("RequestId", request_id);
        respond(code, std::move(extra), std::string(kXmlHead) + "<Error>" + inner + "</Error>");
    }
};

// ---------------------------------------------------------------- bodies

struct Received {
    // Null if the 100 Continue could not be sent, and possibly partial after a later failure, so
    // look at ok first.
    std::shared_ptr<Blob> blob;
    unsigned char md5[16] = {};
    bool ok = false;
};

// Reads the request's body (decoding its framings) into a blob, with its MD5.
inline Received receive(Exchange& ex) {
    Received r;
    ex.body_read = true;
    const std::string encoding = lower(ex.req.header("content-encoding"));
    const std::string sha = ex.req.header("x-amz-content-sha256");
    // Either sign is enough: the content encoding names the framing, or the hash header holds a
    // STREAMING- marker in place of a digest.
    const bool aws_chunked = encoding.find("aws-chunked") != std::string::npos || sha.rfind("STREAMING-", 0) == 0;
    const bool http_chunked = lower(ex.req.header("transfer-encoding")).find("chunked") != std::string::npos;
    // Neither framing header means there is no body to read: the result is an empty blob with the
    // MD5 of zero bytes, which is ok except for a PUT.
    if (!http_chunked && !ex.req.has("content-length")) {
        r.blob = std::make_shared<Blob>();
        r.ok = ex.req.method != "PUT";
        unsigned n = 0;
        EVP_Digest("", 0, r.md5, &n, EVP_md5(), nullptr);
        return r;
    }
    const uint64_t length = std::strtoull(ex.req.header("content-length").c_str(), nullptr, 10);
    // length counts bytes on the wire, expected those left after decoding.
    // "5\r\nhello\r\n0\r\n\r\n" is 15 bytes on the wire but 5 of content.
    uint64_t expected = length;
    if (aws_chunked && ex.req.has("x-amz-decoded-content-length"))
        expected = std::strtoull(ex.req.header("x-amz-decoded-content-length").c_str(), nullptr, 10);
    // Must go out before the first read, as such a client may hold its body back until it sees
    // this.
    if (lower(ex.req.header("expect")) == "100-continue") {
        const char* go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!ex.conn.send_all(go_on, std::strlen(go_on))) return r;
    }
    // The readers stack up: socket, then the transfer's chunking, then the aws-chunked framing
    // inside it. Each reads from the one before, so they are declared in that order and destroyed
    // in reverse.
    SocketBody socket(ex.conn, length, !http_chunked);
    std::unique_ptr<ChunkedBody> outer = http_chunked ? std::make_unique<ChunkedBody>(socket) : nullptr;
    Source* http_body = outer ? static_cast<Source*>(outer.get()) : &socket;
    std::unique_ptr<ChunkedBody> inner = aws_chunked ? std::make_unique<ChunkedBody>(*http_body) : nullptr;
    Source& body = inner ? *inner : *http_body;

    auto blob = std::make_shared<Blob>();
    bool ok = true;
    const bool known = !http_chunked || (aws_chunked && ex.req.has("x-amz-decoded-content-length"));
    if (known && expected <= kInMemory) {
        // Straight into the object's own memory.
        blob->memory.resize(static_cast<size_t>(expected));
        size_t at = 0;
        while (ok && at < blob->memory.size()) {
            const ssize_t k = body.read(blob->memory.data() + at, blob->memory.size() - at);
            // An end of input (0) before the buffer is full counts as failure, just like an error.
            ok = k > 0;
            if (ok) at += static_cast<size_t>(k);
        }
        char extra;
        // One read past the expected size must report the end. This refuses longer bodies and
        // takes a chunked decoder through to its end of body.
        ok = ok && body.read(&extra, 1) == 0;
        unsigned n = 0;
        EVP_Digest(blob->memory.data(), blob->memory.size(), r.md5, &n, EVP_md5(), nullptr);
        blob->size = blob->memory.size();
    } else if (known && blob->map(static_cast<size_t>(expected), g_memory_limit)) {
        // Straight into the blob's memory, hashed behind the reads.
        Md5Pipe pipe(0, 0);
        while (ok && blob->size < expected) {
            // A 10 MiB body is handled as blocks of 4, 4 and 2 MiB.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBlock, expected - blob->size));
            char* to = blob->mapped + blob->size;
            size_t got = 0;
            while (ok && got < want) {
                const ssize_t k = body.read(to + got, want - got);
                ok = k > 0;
                if (ok) got += static_cast<size_t>(k);
            }
            if (ok) {
                // The hashing thread may still be reading this block while the loop goes on, which
                // works because later reads only write behind it.
                pipe.hand(to, got);
                blob->size += got;
            }
        }
        char extra;
        ok = ok && body.read(&extra, 1) == 0;
        pipe.finish(r.md5);
    } else {
        // Large reads into the buffers of the hashing ring, each written to
        // an unnamed file while the ring's thread hashes the ones before.
        Md5Pipe pipe(4, kReadBlock);
        for (;;) {
            std::vector<char>& buffer = pipe.next();
            size_t got = 0;
            ssize_t k = 0;
            // Fills the buffer across short reads. Afterwards k tells why it stopped: above 0 the
            // buffer is full, 0 is the end of the body, below 0 an error.
            while (got < buffer.size() && (k = body.read(buffer.data() + got, buffer.size() - got)) > 0)
                got += static_cast<size_t>(k);
            if (k < 0) {
                ok = false;
                break;
            }
            // got is 0 when the body ended exactly on a buffer's edge; there is nothing to store
            // or hash then.
            if (got > 0) {
                // A chunked body of 300 KiB ends up in memory, one of 5 MiB goes to the file from
                // its first block. Once the file is open, everything follows it there.
                if (blob->fd < 0 && blob->size + got <= kInMemory) {
                    blob->memory.append(buffer.data(), got);
                } else {
                    if (blob->fd < 0) {
                        // O_TMPFILE takes a directory and makes a file without a name, which
                        // disappears when its last descriptor is closed.
                        blob->fd = ::open(g_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
                        if (blob->fd < 0 || ::pwrite(blob->fd, blob->memory.data(), blob->memory.size(), 0) !=
                                                static_cast<ssize_t>(blob->memory.size())) {
                            ok = false;
                            break;
                        }
                        blob->memory.clear();
                        blob->memory.shrink_to_fit();
                    }
                    // pwrite may store less than asked, so it repeats from done. blob->size still
                    // excludes this block and so gives its offset in the file.
                    for (size_t done = 0; done < got;) {
                        const ssize_t w = ::pwrite(blob->fd, buffer.data() + done, got - done,
                                                   static_cast<off_t>(blob->size + done));
                        if (w <= 0) {
                            ok = false;
                            break;
                        }
                        done += static_cast<size_t>(w);
                    }
                    // The break above leaves only the write loop; this one ends the receiving.
                    if (!ok) break;
                }
                // Only after the block is stored, since handing it over gives the buffer back to
                // the ring.
                pipe.hand(got);
                blob->size += got;
            }
            if (k == 0) break;
        }
        pipe.finish(r.md5);
        if (ok && known && blob->size != expected) ok = false;
    }
    // A decoder can finish before Content-Length is used up; the leftover bytes would otherwise be
    // taken for the next request.
    if (ok && !http_chunked && socket.left() != 0) ok = false;
    // After a failure the position in the stream is unknown, so the connection can't serve another
    // request.
    if (!ok) ex.close = true;
    r.blob = std::move(blob);
    r.ok = ok;
    return r;
}

// Throws the request's body away (a request answered without it).
inline void discard(Exchange& ex) {
    if (ex.body_read) return;
    if (!ex.req.has("content-length") && ex.req.header("transfer-encoding").empty()) return;
    // Reading it in full keeps the connection usable for the next request; the blob is dropped at
    // once. Call this before respond, so that a failure here still shows in the head.
    receive(ex);
}

// The object's headers a PUT, copy or multipart start keeps.
inline Meta meta_of(const Request& req) {
    static const std::set<std::string> kept{"content-type",    "cache-control", "content-disposition",
                                            "content-language", "expires",       "x-amz-storage-class",
                                            "x-amz-website-redirect-location", "x-amz-tagging"};
    Meta meta;
    for (const auto& [n, v] : req.headers) {
        // Names are compared exactly, so the request must hold them in lower case.
        if (n.rfind("x-amz-meta-", 0) == 0 || kept.count(n)) meta.emplace_back(n, v);
        if (n == "content-encoding") {
            // aws-chunked is the framing of the transfer, not the object's coding.
            std::string rest;
            size_t from = 0;
            // "aws-chunked, gzip" keeps "gzip", while "aws-chunked" alone leaves rest empty and no
            // header is stored. With <=, a trailing comma just yields an empty item, which is
            // skipped.
            while (from <= v.size()) {
                const size_t comma = v.find(',', from);
                const std::string item = trim(v.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
                if (!item.empty() && lower(item) != "aws-chunked") rest += (rest.empty() ? "" : ",") + item;
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
            if (!rest.empty()) meta.emplace_back(n, rest);
        }
    }
    return meta;
}

// The first match wins, and "" stands for a missing header as well as an empty one.
inline std::string meta_value(const Meta& meta, const std::string& name) {
    for (const auto& [n, v] : meta) {
        if (n == name) return v;
    }
    return "";
}

} // namespace demo_peer

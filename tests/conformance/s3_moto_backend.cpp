// The S3 backend on moto_server: a drive is an S3Connection whose root path is
// a bucket of its own; objects are seeded and read back with plain requests
// to the peer, and the peer is reset when the drive is dropped. The peer runs
// without signature checks, but it answers requests without any
// Authorization header as an anonymous caller (refused for private objects),
// so the plain requests carry a well-formed header with a dummy signature.
#include <cctype>
#include <cstdio>

#include "conformance/backend_registry.h"
#include "connections/s3_request.h"
#include "fakes/fake_s3_drive.h"

namespace conformance {

namespace {

using orbisk_test::plain_request;

const char* const kUncheckedAuthorization =
    "Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20200101/us-east-1/s3/aws4_request, "
    "SignedHeaders=host, Signature=0000";

// Percent-encodes a key for a URL path, keeping "/".
std::string quote_key(const std::string& key) {
    std::string out;
    for (unsigned char c : key) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

class S3MotoDrive : public Drive {
public:
    S3MotoDrive(std::unique_ptr<S3Connection> s3, std::string endpoint, std::string bucket)
        : s3_(std::move(s3)), endpoint_(std::move(endpoint)), bucket_(std::move(bucket)) {
        // S3 semantics: objects are replaced, deletes are idempotent, folders
        // are key prefixes, and the failures the backend reports as generic.
        traits.multipart_threshold = s3_->part_size;
        traits.usage_counts_bytes = false;
        traits.download_missing = kResultNotFound;
        traits.unlink_missing = Outcome::Succeeds;
        traits.rename_missing = kResultGenericError;
        traits.rename_over_existing = Outcome::Succeeds;
        traits.upload_over_existing = Outcome::Succeeds;
        traits.mkdir_existing = Outcome::Succeeds;
        traits.list_missing = Outcome::Succeeds;
    }
    ~S3MotoDrive() override {
        s3_.reset();
        plain_request("POST", endpoint_ + "/moto-api/reset");
    }

    Connection& connection() override { return *s3_; }
    std::string id_of(const std::string& path) override { return path; } // S3 items are named by path
    bool seed(const std::string& path, const std::string& bytes) override {
        // Without a content type libcurl sends a form type, and the peer would
        // read the body as a form.
        return plain_request("PUT", object_url(path), bytes,
                             {"Content-Type: application/octet-stream", kUncheckedAuthorization}).status == 200;
    }
    std::optional<std::string> fetch(const std::string& path) override {
        orbisk_test::PlainReply reply = plain_request("GET", object_url(path), "", {kUncheckedAuthorization});
        if (reply.status != 200) return std::nullopt;
        return reply.body;
    }

private:
    std::string object_url(const std::string& path) const { return endpoint_ + "/" + bucket_ + quote_key(path); }

    std::unique_ptr<S3Connection> s3_;
    std::string endpoint_;
    std::string bucket_;
};

class S3MotoStore : public Store {
public:
    explicit S3MotoStore(std::unique_ptr<orbisk_test::Peer> peer) : peer_(std::move(peer)) {}

    std::unique_ptr<Drive> connect(std::string& why_not) override {
        const std::string endpoint = peer_->setting("ENDPOINT");
        const std::string bucket = "conformance-" + std::to_string(++drives_);
        const long status = plain_request("PUT", endpoint + "/" + bucket).status;
        if (status != 200) {
            why_not = "the peer did not create bucket " + bucket + " (status " + std::to_string(status) + ")";
            return nullptr;
        }
        S3Request::forget_regions();
        auto s3 = orbisk_test::make_s3_drive(keychain_, endpoint, "AKIDEXAMPLE", "secretkey",
                                             {{"remotePath", bucket}});
        s3->part_size = 5 * 1024 * 1024; // the smallest part the peer takes
        return std::make_unique<S3MotoDrive>(std::move(s3), endpoint, bucket);
    }

private:
    std::unique_ptr<orbisk_test::Peer> peer_;
    orbisk_test::MemoryKeychain keychain_;
    int drives_ = 0;
};

} // namespace

BackendFactory s3_on_moto() {
    return {"S3OnMoto", [](std::string& why_not) -> std::unique_ptr<Store> {
                auto peer = std::make_unique<orbisk_test::Peer>("moto");
                if (!peer->available()) {
                    why_not = peer->skip_reason();
                    return nullptr;
                }
                return std::make_unique<S3MotoStore>(std::move(peer));
            }};
}

} // namespace conformance

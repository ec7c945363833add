// The Google Cloud Storage backend on FakeGcsService, signed in through
// FakeOAuthService. The backend has no root path, so a drive is the backend
// seen through a thin adapter that puts a bucket of its own in front of every
// drive path (and takes it off the paths that come back); objects are seeded
// and read back through the fake directly.
#include "conformance/b2_gcs_keychain.h"
#include "conformance/backend_registry.h"
#include "connections/gcloud_connection.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_gcs.h"

namespace conformance {

namespace {

// A Connection that serves drive paths from one bucket of another connection.
class BucketRooted : public Connection {
public:
    // The bucket name gets a leading slash and no trailing one, so "conformance-1" gives the root
    // "/conformance-1", and drive paths, which start with a slash, can be appended as they are.
    BucketRooted(std::unique_ptr<GCloudConnection> inner, std::string bucket)
        : inner_(std::move(inner)), root_("/" + std::move(bucket)) {}

    void ensure_authorization() override { inner_->ensure_authorization(); }
    ConnectionResult searchBucket(std::string path, std::string query, std::string& marker,
                                  std::vector<RepoObject>& out) override {
        // The caller's vector may already hold entries. Only those appended by this call are
        // translated, because running back() over an earlier drive path could strip a folder that
        // happens to share the bucket's name.
        const size_t first = out.size();
        ConnectionResult r = inner_->searchBucket(in(path), query, marker, out);
        for (size_t i = first; i < out.size(); ++i) out[i].path = back(out[i].path);
        return r;
    }
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override {
        const size_t first = out.size();
        ConnectionResult r = inner_->listdir(in(path), id, out);
        for (size_t i = first; i < out.size(); ++i) out[i].path = back(out[i].path);
        return r;
    }
    ConnectionResult download(std::string path, std::string id, char* buffer, off_t offset, off_t length, off_t size,
                              int* received) override {
        return inner_->download(in(path), id, buffer, offset, length, size, received);
    }
    // Uses the same translation as download, so the inner connection sees one path for both calls.
    void close(std::string path) override { inner_->close(in(path)); }
    ConnectionResult mkdir(std::string name, std::string parent, int mode) override {
        return out(inner_->mkdir(name, in(parent), mode));
    }
    ConnectionResult upload(std::string path, std::string id, std::string parent_id, const std::shared_ptr<CacheFD> file,
                            bool* cancel) override {
        return out(inner_->upload(in(path), id, parent_id, file, cancel));
    }
    ConnectionResult rename(std::string from, std::string from_id, std::string from_parent, std::string to,
                            std::string to_parent, bool isdir) override {
        return out(inner_->rename(in(from), from_id, from_parent, in(to), to_parent, isdir));
    }
    ConnectionResult unlink(std::string path, std::string id, bool isdir) override {
        return inner_->unlink(in(path), id, isdir);
    }
    std::pair<uint64_t, uint64_t> usage() override { return inner_->usage(); }
    std::string root_object_id() override { return inner_->root_object_id(); }

private:
    // An empty path and "/" both mean the bucket itself, while "/a/b" becomes
    // "/conformance-1/a/b". Other paths must start with a slash, or their first name would fuse
    // with the bucket's.
    std::string in(const std::string& path) const { return path.empty() || path == "/" ? root_ : root_ + path; }
    // The reverse of in(). The slash after the root is part of the comparison, so with root
    // "/conformance-1" the path "/conformance-10/a" is left alone, while "/conformance-1/a" is cut
    // to "/a", keeping its slash.
    std::string back(const std::string& path) const {
        if (path == root_) return "/";
        return path.compare(0, root_.size() + 1, root_ + "/") == 0 ? path.substr(root_.size()) : path;
    }
    // A failed result goes back untouched. On success the object's id is translated along with its
    // path, since ids on this drive are drive paths, as id_of shows.
    ConnectionResult out(ConnectionResult r) const {
        if (!r.success()) return r;
        RepoObject ro = r.ro();
        ro.path = back(ro.path);
        ro.id = back(ro.id);
        r.set_ro(ro);
        return r;
    }

    std::unique_ptr<GCloudConnection> inner_;
    std::string root_;
};

// Borrows the fake from the store that made it, so a drive must not outlive its store. The bucket
// must be the one the connection is rooted at, or seed and fetch would work on other objects than
// the connection does.
class GcsFakeDrive : public Drive {
public:
    GcsFakeDrive(orbisk_test::FakeGcsService& fake, std::unique_ptr<BucketRooted> connection, std::string bucket)
        : fake_(fake), connection_(std::move(connection)), bucket_(std::move(bucket)) {
        // Objects are replaced by uploads, folders are prefixes (made again
        // without complaint, listed empty when missing, deleted when
        // missing); a missing object cannot be deleted, and nothing can be
        // renamed.
        traits.multipart_threshold = 0;
        traits.download_missing = kResultNotFound;
        traits.unlink_missing = Outcome::Fails;
        traits.unlink_missing_code = kResultNotFound;
        traits.unlink_missing_folder = Outcome::Succeeds;
        traits.upload_over_existing = Outcome::Succeeds;
        traits.mkdir_existing = Outcome::Succeeds;
        traits.list_missing = Outcome::Succeeds;
        traits.renames = false;
    }

    Connection& connection() override { return *connection_; }
    std::string id_of(const std::string& path) override { return path; }
    // Object names carry no leading slash: "/a/b.txt" is stored as "a/b.txt". The path must not be
    // empty, as substr(1) would throw.
    bool seed(const std::string& path, const std::string& bytes) override {
        fake_.put_object(bucket_, path.substr(1), bytes);
        return true;
    }
    std::optional<std::string> fetch(const std::string& path) override { return fake_.object(bucket_, path.substr(1)); }

private:
    orbisk_test::FakeGcsService& fake_;
    std::unique_ptr<BucketRooted> connection_;
    std::string bucket_;
};

// All drives of a store share one fake service, one sign-in service and one keychain, and are kept
// apart only by their buckets.
class GcsFakeStore : public Store {
public:
    std::unique_ptr<Drive> connect(std::string& why_not) override {
        // The counter moves on even when the sign-in then fails, so a bucket name is not used
        // twice within a store.
        const std::string bucket = "conformance-" + std::to_string(++drives_);
        fake_.create_bucket("conformance-project", bucket);
        ScopedKeychainStore installed(keychain_);
        auto g = orbisk_test::make_gcs_drive(fake_, oauth_, keychain_, "conformance-project");
        if (!g->is_connected()) {
            why_not = "the OAuth fake refused the sign-in";
            return nullptr;
        }
        return std::make_unique<GcsFakeDrive>(fake_, std::make_unique<BucketRooted>(std::move(g), bucket), bucket);
    }

private:
    orbisk_test::FakeOAuthService oauth_;
    // The token check reads oauth_ through this, so oauth_ is declared first and is destroyed
    // after fake_.
    orbisk_test::FakeGcsService fake_{[this](const std::string& token) { return oauth_.issued(token); }};
    orbisk::keychain::MemoryStore keychain_;
    int drives_ = 0;
};

} // namespace

// Each call of the factory builds a new store with empty fakes, and bucket numbering starts again
// at 1.
BackendFactory gcs_on_fake() {
    return {"GcsOnFake", [](std::string&) -> std::unique_ptr<Store> { return std::make_unique<GcsFakeStore>(); }};
}

} // namespace conformance

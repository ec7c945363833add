// The stores that the mount tests run `kvfs --mount` on: S3 on moto_server
// and SFTP on sshd, each able to seed objects and read them back without the
// engine, and the drives' engines, all in one test home per program.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "conformance/sftp_peer.h"
#include "fakes/fake_s3_drive.h"
#include "integration/mounted_engine.h"
#include "support/test_support.h"

namespace orbisk_test::mount_stores {

namespace fs = std::filesystem;
using orbisk_test::read_file;

// One test home for the whole program: the engines read their drive records
// from it and the SFTP drive its known hosts.
inline orbisk_test::TempDir& test_home() {
    static orbisk_test::TempDir* home = [] {
        auto* dir = new orbisk_test::TempDir();
        orbisk_test::use_private_home(dir->path());
        unsetenv("XDG_RUNTIME_DIR");
        fs::create_directories(dir->path() / "data" / "Orbisk");
        return dir;
    }();
    return *home;
}

inline void add_drive_record(const nlohmann::json& record) {
    const fs::path file = test_home().path() / "data" / "Orbisk" / "favorites.json";
    nlohmann::json records = nlohmann::json::array();
    if (fs::exists(file)) records = nlohmann::json::parse(read_file(file));
    records.push_back(record);
    std::ofstream(file) << records.dump(2);
}

// The files below `folder` ("/<bucket>/<prefix>") of an S3 drive and their
// bytes, by path relative to it; "<unlisted>" and "<unreadable>" mark what
// the drive would not give.
inline std::map<std::string, std::string> s3_tree(S3Connection* s3, const std::string& folder) {
    std::map<std::string, std::string> out;
    std::function<void(const std::string&)> walk = [&](const std::string& rel) {
        const std::string here = folder + (rel.empty() ? "" : "/" + rel);
        std::vector<RepoObject> items;
        if (!s3 || !s3->listdir(here, "", items).success()) {
            out[rel + "<unlisted>"] = "";
            return;
        }
        for (const RepoObject& item : items) {
            const std::string path = rel.empty() ? item.name : rel + "/" + item.name;
            if (item.isdir) {
                walk(path);
                continue;
            }
            std::string bytes;
            if (item.size > 0 && !orbisk_test::download_all(*s3, here + "/" + item.name, item.size, bytes))
                bytes = "<unreadable>";
            out[path] = bytes;
        }
    };
    walk("");
    return out;
}

// A store the mount serves: objects seeded and read back without the engine.
class Store {
public:
    virtual ~Store() = default;
    virtual std::string skip() const = 0;
    // The drive record's store part (no name or id).
    virtual nlohmann::json record() const = 0;
    // What the engine reads on its standard input as the drive's secret.
    virtual std::string secret() const { return ""; }
    virtual bool seed(const std::string& name, const std::string& bytes) = 0;
    virtual std::optional<std::string> fetch(const std::string& name) = 0;
    // The names the store lists in its top folder, as bytes.
    virtual std::set<std::string> names() = 0;
    // The files below the folder `prefix` and their bytes, by path relative
    // to it ("<unlisted>" or "<unreadable>" marks what the store would not
    // give).
    virtual std::map<std::string, std::string> tree(const std::string& prefix) = 0;
    // The modification time the store keeps for an object, where the store
    // keeps one of the client's choosing.
    virtual std::optional<int64_t> stored_mtime(const std::string&) { return std::nullopt; }
    // The folder of the mount that holds the seeded objects.
    virtual fs::path folder(const fs::path& mount) const = 0;
};

class MotoStore : public Store {
public:
    explicit MotoStore(std::string bucket) : bucket_(std::move(bucket)) {
        if (!peer_.available()) {
            why_not_ = peer_.skip_reason();
            return;
        }
        endpoint_ = peer_.setting("ENDPOINT");
        const auto made = orbisk_test::plain_request("PUT", endpoint_ + "/" + bucket_);
        if (made.status != 200) why_not_ = "the bucket could not be made: " + std::to_string(made.status);
    }
    std::string skip() const override { return why_not_; }
    nlohmann::json record() const override {
        return {{"type", "s3"}, {"host", endpoint_}, {"username", kAccess}};
    }
    std::string secret() const override { return kSecret; }
    bool seed(const std::string& name, const std::string& bytes) override {
        orbisk_test::MemoryKeychain keychain;
        return orbisk_test::put_object(*drive(keychain), bucket_, name, bytes);
    }
    std::optional<std::string> fetch(const std::string& name) override {
        orbisk_test::MemoryKeychain keychain;
        return orbisk_test::fetch_object(*drive(keychain), bucket_, name);
    }
    bool remove(const std::string& name) {
        orbisk_test::MemoryKeychain keychain;
        return drive(keychain)->unlink("/" + bucket_ + "/" + name, "", false).success();
    }
    std::set<std::string> names() override {
        orbisk_test::MemoryKeychain keychain;
        std::vector<RepoObject> items;
        std::set<std::string> found;
        if (!drive(keychain)->listdir("/" + bucket_, "", items).success()) return found;
        for (const RepoObject& item : items) found.insert(item.name);
        return found;
    }
    std::map<std::string, std::string> tree(const std::string& prefix) override {
        orbisk_test::MemoryKeychain keychain;
        return s3_tree(drive(keychain).get(), "/" + bucket_ + "/" + prefix);
    }
    fs::path folder(const fs::path& mount) const override { return mount / bucket_; }

private:
    std::unique_ptr<S3Connection> drive(orbisk_test::MemoryKeychain& keychain) const {
        return orbisk_test::make_s3_drive(keychain, endpoint_, kAccess, kSecret);
    }
    static constexpr const char* kAccess = "AKIDMOUNTDATA";
    static constexpr const char* kSecret = "secret-of-the-mount-data-drive";
    orbisk_test::Peer peer_{"moto"};
    std::string bucket_;
    std::string endpoint_;
    std::string why_not_;
};

class SftpStore : public Store {
public:
    explicit SftpStore(const std::string& area = "mount-data") {
        if (!peer_.available()) return;
        peer_.install_known_hosts(test_home().path());
        area_ = peer_.make_area(area);
    }
    std::string skip() const override { return peer_.available() ? "" : peer_.skip_reason(); }
    nlohmann::json record() const override {
        return {{"type", "sftp"},
                {"host", peer_.setting("HOST")},
                {"port", peer_.setting("PORT")},
                {"username", peer_.setting("USER")},
                {"remotePath", area_},
                {"authMethods", "publickey"},
                {"private_key_file", peer_.setting("KEY_NOPASS")}};
    }
    // The engine of the mounted mode asks the application for the key file.
    std::string secret() const override { return peer_.setting("KEY_NOPASS"); }
    bool seed(const std::string& name, const std::string& bytes) override { return peer_.seed(area_ + "/" + name, bytes); }
    std::optional<std::string> fetch(const std::string& name) override { return peer_.fetch(area_ + "/" + name); }
    std::set<std::string> names() override {
        std::set<std::string> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(area_, ec)) found.insert(entry.path().filename().string());
        return found;
    }
    std::map<std::string, std::string> tree(const std::string& prefix) override {
        const fs::path root = fs::path(area_) / prefix;
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file() && !it->is_symlink())
                out[fs::relative(it->path(), root).string()] = read_file(it->path());
        }
        if (ec) out["<unlisted>"] = ec.message();
        return out;
    }
    std::optional<int64_t> stored_mtime(const std::string& name) override {
        struct stat st {};
        if (::lstat((area_ + "/" + name).c_str(), &st) != 0) return std::nullopt;
        return static_cast<int64_t>(st.st_mtim.tv_sec);
    }
    fs::path folder(const fs::path& mount) const override { return mount; }

private:
    sftp_test::SftpPeer peer_;
    std::string area_;
};

// An engine of a drive on a store.
class MountedEngine : public orbisk_test::MountedEngine {
public:
    MountedEngine(const std::string& drive, const std::string& name, Store& store, std::string log)
        : orbisk_test::MountedEngine(test_home().path(), drive, name, std::move(log)), store_(store) {}
    std::string start() { return orbisk_test::MountedEngine::start(store_.secret(), folder()); }
    fs::path folder() const { return store_.folder(mount()); }

private:
    Store& store_;
};

// A drive of `store` with the given id and name, recorded for the engines,
// and its engine (not started yet).
inline std::unique_ptr<MountedEngine> new_drive(Store& store, const std::string& id, const std::string& name) {
    nlohmann::json record = store.record();
    record["id"] = id;
    record["name"] = name;
    add_drive_record(record);
    return std::make_unique<MountedEngine>(id, name, store, (test_home().path() / (id + ".log")).string());
}

} // namespace orbisk_test::mount_stores

// A conformance drive on a fake service that keeps items by id in a tree
// (Box, Google Drive, the cloud drive): the drive is rooted in a "scratch"
// folder below the account's top, items are seeded and read back in the
// fake, and ids are looked up there by path. Each backend supplies its fake,
// how it makes the connection and the service's traits.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "conformance/backend_registry.h"
#include "fakes/fake_s3_drive.h"  // MemoryKeychain

namespace conformance {

template <typename Fake, typename Conn>
class IdTreeFakeDrive : public Drive {
public:
    struct Layout {
        std::string top;        // the account's top folder id as the fake names it
        std::string scratch;    // the scratch folder's path in the fake's id lookups
        std::string missing;    // the id answered for a path that names nothing
        bool missing_names_path = false;  // that id followed by the path
    };
    using Connect = std::function<std::unique_ptr<Conn>(orbisk_test::MemoryKeychain&, Fake&)>;

    IdTreeFakeDrive(Layout layout, const Connect& connect) : layout_(std::move(layout)) {
        fake_.server.set_record_bodies(false);
        scratch_id_ = fake_.add_folder(layout_.top, "scratch");
        connection_ = connect(keychain_, fake_);
    }
    ~IdTreeFakeDrive() override { connection_.reset(); }

    Connection& connection() override { return *connection_; }
    std::string id_of(const std::string& path) override {
        if (path == "/") return "0";
        const std::string id = fake_.id_of(layout_.scratch + path);
        if (!id.empty()) return id;
        return layout_.missing_names_path ? layout_.missing + path : layout_.missing;
    }
    bool seed(const std::string& path, const std::string& bytes) override {
        std::string parent = scratch_id_;
        const std::vector<std::string> parts = Connection::split(path.substr(1), '/');
        std::string walked = layout_.scratch;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            walked += "/" + parts[i];
            std::string id = fake_.id_of(walked);
            if (id.empty()) id = fake_.add_folder(parent, parts[i]);
            parent = id;
        }
        fake_.add_file(parent, parts.back(), bytes);
        return true;
    }
    std::optional<std::string> fetch(const std::string& path) override {
        const std::string id = fake_.id_of(layout_.scratch + path);
        if (id.empty()) return std::nullopt;
        return fake_.content(id);
    }

private:
    Layout layout_;
    Fake fake_;
    orbisk_test::MemoryKeychain keychain_;
    std::string scratch_id_;
    std::unique_ptr<Conn> connection_;
};

// A store whose every drive is a fresh `DriveT`.
template <typename DriveT>
class FreshDriveStore : public Store {
public:
    std::unique_ptr<Drive> connect(std::string&) override { return std::make_unique<DriveT>(); }
};

} // namespace conformance

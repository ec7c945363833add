// What the tests of the application's windows share: a keychain in memory
// installed as the default store, a Store read from connection records
// written to a file, the main queue in virtual time, environment variables
// put back as they were, and the alert a headless host shows. Each piece
// installs itself for the life of its object.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/connections/Store.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/keychain/keychain.h"
#include "platform/ui/headless_host.h"

namespace orbisk_test {

// A keychain in memory as the default store.
class DefaultKeychain {
public:
    DefaultKeychain() { orbisk::keychain::set_default_store(&keys); }
    ~DefaultKeychain() { orbisk::keychain::set_default_store(nullptr); }
    DefaultKeychain(const DefaultKeychain&) = delete;
    DefaultKeychain& operator=(const DefaultKeychain&) = delete;

    orbisk::keychain::MemoryStore keys;
};

// A Store whose connections file `file` (its folder made) holds `records`,
// with its user defaults in `defaults`.
inline std::shared_ptr<orbisk::app::Store> store_of(const std::filesystem::path& file, const nlohmann::json& records,
                                                    const std::filesystem::path& defaults) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << records.dump();
    return std::make_shared<orbisk::app::Store>(file.string(), orbisk::defaults::Defaults(defaults));
}

// The main queue in virtual time: a virtual clock as the clock layer's, and
// a manual queue on it as the process's main queue.
struct VirtualMain {
    orbisk::VirtualClock clock;
    orbisk::ScopedClock scopedClock{clock};
    orbisk::dispatch::ManualQueue main{clock};
    orbisk::dispatch::ScopedMainQueue scopedMain{main};
};

// The environment variables `names` as they were when the object was made,
// put back (or unset) when it goes.
class SavedEnvironment {
public:
    explicit SavedEnvironment(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }
    ~SavedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    SavedEnvironment(const SavedEnvironment&) = delete;
    SavedEnvironment& operator=(const SavedEnvironment&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The message of the alert `host` shows, or "<no alert>".
inline std::string shown_alert(orbisk::ui::HeadlessHost& host) {
    for (const auto& path : host.renderer().order()) {
        const orbisk::ui::Node* n = host.renderer().node_at(path);
        if (n->alert_shown && n->alert && n->alert_shown->get()) return n->alert->message;
    }
    return "<no alert>";
}

} // namespace orbisk_test

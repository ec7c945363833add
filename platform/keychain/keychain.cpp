// The process keychain switch, and the loading of the Secret Service store:
// libsecret (with GLib, GIO and their threads) comes from the library
// liborbisk_keychain_secret.so beside this one, loaded on the first use of
// the store and kept for the life of the process (GLib cannot be unloaded).
#include "platform/keychain/keychain.h"

#include <dlfcn.h>

#include <atomic>
#include <string>

namespace orbisk::keychain {

namespace {
std::atomic<Store*> installed{nullptr};

// Every call fails: the Secret Service library could not be loaded.
class UnreachableStore final : public Store {
public:
    Status find(const std::string&, const std::string&, std::string*) override { return kFailure; }
    Status update(const std::string&, const std::string&, const std::string&) override { return kFailure; }
    Status add(const std::string&, const std::string&, const std::string&) override { return kFailure; }
    Status remove(const std::string&, const std::string&) override { return kFailure; }
};

using MakeStore = Store* (*)();

// The factory of liborbisk_keychain_secret.so, found in this library's own
// folder (the build tree and the installed tree both keep them side by
// side); null when it cannot be loaded.
MakeStore load_secret_service() {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&make_secret_service_store), &self) == 0 || self.dli_fname == nullptr)
        return nullptr;
    std::string path = self.dli_fname;
    const auto slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "liborbisk_keychain_secret.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    return reinterpret_cast<MakeStore>(dlsym(library, "orbisk_keychain_secret_service_store"));
}
} // namespace

std::unique_ptr<Store> make_secret_service_store() {
    static const MakeStore make = load_secret_service();
    if (make == nullptr) return std::make_unique<UnreachableStore>();
    return std::unique_ptr<Store>(make());
}

Store& default_store() {
    if (Store* s = installed.load(std::memory_order_acquire)) return *s;
    static std::unique_ptr<Store> secret_service = make_secret_service_store();
    return *secret_service;
}

void prepare_default_store() { default_store().prepare(); }

void set_default_store(Store* store) { installed.store(store, std::memory_order_release); }

} // namespace orbisk::keychain

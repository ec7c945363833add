// The process keychain switch.
#include "platform/keychain/keychain.h"

#include <atomic>

namespace orbisk::keychain {

namespace {
std::atomic<Store*> installed{nullptr};
} // namespace

Store& default_store() {
    if (Store* s = installed.load(std::memory_order_acquire)) return *s;
    static std::unique_ptr<Store> secret_service = make_secret_service_store();
    return *secret_service;
}

void prepare_default_store() { default_store().prepare(); }

void set_default_store(Store* store) { installed.store(store, std::memory_order_release); }

} // namespace orbisk::keychain

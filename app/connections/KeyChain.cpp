// Keychain items on the process keychain store.
#include "app/connections/KeyChain.h"

#include <cstdio>

#include "platform/keychain/keychain.h"

namespace orbisk::app {

int KeyChain::save(const std::string& account, const std::string& service, const std::string& data) {
    // add() creates the item or replaces its secret, so a second save of the
    // pair never leaves the old secret in place.
    const auto status = keychain::default_store().add(service, account, data);
    if (status == keychain::kOk) std::printf("Successfully added to keychain.\n");
    else std::printf("The keychain refused the item (status %d).\n", static_cast<int>(status));
    std::fflush(stdout);
    return status;
}

std::optional<std::string> KeyChain::load(const std::string& account, const std::string& service) {
    std::string secret;
    if (keychain::default_store().find(service, account, &secret) != keychain::kOk) return std::nullopt;
    return secret;
}

KeyChain::Lookup KeyChain::find(const std::string& account, const std::string& service, std::string* secret) {
    std::string found;
    switch (keychain::default_store().find(service, account, &found)) {
    case keychain::kOk:
        if (secret) *secret = std::move(found);
        return Lookup::found;
    case keychain::kNotFound: return Lookup::missing;
    default: return Lookup::unreachable;
    }
}

bool KeyChain::remove(const std::string& account, const std::string& service) {
    const auto status = keychain::default_store().remove(service, account);
    return status == keychain::kOk || status == keychain::kNotFound;
}

} // namespace orbisk::app

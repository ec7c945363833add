// The keychain of the B2 and GCS conformance stores: each store keeps its
// secrets in a memory store of its own, installed only while one of its
// drives is set up and signed in, so the stores of other backends (which
// install theirs for the whole suite) keep their own.
#pragma once

#include "platform/keychain/keychain.h"

namespace conformance {

class ScopedKeychainStore {
public:
    explicit ScopedKeychainStore(orbisk::keychain::Store& store) : previous_(&orbisk::keychain::default_store()) {
        orbisk::keychain::set_default_store(&store);
    }
    ~ScopedKeychainStore() { orbisk::keychain::set_default_store(previous_); }
    ScopedKeychainStore(const ScopedKeychainStore&) = delete;
    ScopedKeychainStore& operator=(const ScopedKeychainStore&) = delete;

private:
    orbisk::keychain::Store* previous_;
};

} // namespace conformance

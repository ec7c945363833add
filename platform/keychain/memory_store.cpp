// The in-memory keychain used by unit tests.
#include "platform/keychain/keychain.h"

namespace orbisk::keychain {

Status MemoryStore::find(const std::string& service, const std::string& account, std::string* secret) {
    // Held until return, so the secret is copied out before another thread can replace or erase
    // the item.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return kNotFound;
    *secret = it->second;
    return kOk;
}

Status MemoryStore::update(const std::string& service, const std::string& account, const std::string& secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up with find, because operator[] would create the missing item that update must not
    // create.
    auto it = items_.find({service, account});
    if (it == items_.end()) return kNotFound;
    it->second = secret;
    return kOk;
}

Status MemoryStore::add(const std::string& service, const std::string& account, const std::string& secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] makes an empty entry for a new pair, so one assignment both creates and replaces.
    items_[{service, account}] = secret;
    return kOk;
}

Status MemoryStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    // erase returns 1 or 0 as keys are unique, so removing the same item twice gives kOk, then
    // kNotFound.
    return items_.erase({service, account}) ? kOk : kNotFound;
}

} // namespace orbisk::keychain

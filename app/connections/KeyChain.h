// The application's secrets: connection passwords (service = server,
// account = user name) and SSH key passphrases (service "SSH", account = the
// key file's path), kept in the process keychain store. Secrets are never
// printed or logged.
#pragma once

#include <optional>
#include <string>

namespace orbisk::app {

struct KeyChain {
    // Stores `data` as the pair's secret, replacing an earlier one; 0 or the
    // store's failure status.
    static int save(const std::string& account, const std::string& service, const std::string& data);
    // The pair's secret, or none (missing item or unreachable store alike).
    static std::optional<std::string> load(const std::string& account, const std::string& service);
    // The pair's secret, telling a missing item from a store that could not
    // be asked: only `found` fills *secret.
    enum class Lookup { found, missing, unreachable };
    static Lookup find(const std::string& account, const std::string& service, std::string* secret);
    // Deletes the pair's secret; true when none is left.
    static bool remove(const std::string& account, const std::string& service);
};

} // namespace orbisk::app

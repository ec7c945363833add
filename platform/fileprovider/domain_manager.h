// The domain manager: the registered File Provider domains, kept in a JSON
// registry in the support folder ("FileProviderDomains.json", written
// atomically), and one host process per domain, started with
// "--domain <identifier> --mount <drive folder>" and stopped with SIGTERM.
// The drive folder is $HOME/CloudStorage/Orbisk-<display name without blanks>.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/fileprovider.h"

namespace orbisk::fileprovider {

class DomainManager {
public:
    // `program`: the host program; empty means "orbisk-fileprovider" next
    // to this process's executable (the programs are built and installed
    // side by side), else on PATH.
    explicit DomainManager(std::filesystem::path program = {});

    // Registers the domain (replacing one with the same identifier) and
    // starts its host unless one runs. A domain whose folder another
    // domain has is refused (EEXIST).
    std::optional<Error> addDomain(const Domain& domain);
    // Stops the domain's host and forgets the domain.
    std::optional<Error> removeDomain(const std::string& identifier);
    std::optional<Error> removeAllDomains();
    std::vector<Domain> domains() const;

    // Starts the hosts of registered domains that do not run (at start-up).
    std::optional<Error> startAll();

    std::filesystem::path registryPath() const;
    const std::filesystem::path& program() const { return program_; }
    // How long a stopping host may take before it is killed.
    std::chrono::milliseconds stopTimeout{10'000};

private:
    std::optional<Error> start(const Domain& domain);
    std::optional<Error> stop(const std::string& identifier);
    std::optional<Error> save(const std::vector<Domain>& domains) const;
    std::filesystem::path program_;
};

} // namespace orbisk::fileprovider

// The domain registry and the host processes of the domain manager.
#include "platform/fileprovider/domain_manager.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock/clock.h"
#include "platform/fileprovider/host.h"
#include "platform/fileprovider/host_program.h"

// Keeps the registered domains in a file and starts or stops a host process for each. No list of
// domains or process ids stays in memory: a change reads the registry, edits that copy and writes
// the whole of it back, and runningHost is asked for a host's pid when one is needed. Adding saves
// the registry before it starts the host. Removing goes the other way: stop the host, clear its
// mount, save, then delete the domain's folder.
extern char** environ;

namespace orbisk::fileprovider {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path defaultProgram() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path sibling = self.parent_path() / "orbisk-fileprovider";
        if (::access(sibling.c_str(), X_OK) == 0) return sibling;
    }
    const char* path = std::getenv("PATH");
    // The fixed list serves only when PATH is unset; a PATH that is set but empty yields no
    // folders to search.
    std::stringstream ss(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && ::access((fs::path(dir) / "orbisk-fileprovider").c_str(), X_OK) == 0)
            return fs::path(dir) / "orbisk-fileprovider";
    // posix_spawn in start() does no PATH search, so this bare name is looked up in the working
    // directory, and start() reports the error if it is not there.
    return "orbisk-fileprovider";
}

} // namespace

// The program is looked up once, here; a later change of PATH has no effect on this manager.
DomainManager::DomainManager(fs::path program) : program_(program.empty() ? defaultProgram() : std::move(program)) {}

fs::path DomainManager::registryPath() const { return supportFolder() / "FileProviderDomains.json"; }

// A missing or malformed registry reads as no domains, and an entry without a text identifier is
// skipped.
std::vector<Domain> DomainManager::domains() const {
    std::ifstream in(registryPath());
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    // With false as the last argument, bad JSON gives a discarded value instead of an exception.
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    std::vector<Domain> out;
    if (j.is_discarded() || !j.is_object() || !j.contains("domains") || !j["domains"].is_array()) return out;
    for (auto& d : j["domains"]) {
        if (!d.is_object() || !d.contains("identifier") || !d["identifier"].is_string()) continue;
        Domain domain;
        domain.identifier = d["identifier"].get<std::string>();
        if (d.contains("displayName") && d["displayName"].is_string()) domain.displayName = d["displayName"];
        out.push_back(domain);
    }
    return out;
}

std::optional<Error> DomainManager::save(const std::vector<Domain>& domains) const {
    nlohmann::json j;
    j["domains"] = nlohmann::json::array();
    // Only these two fields survive a save, so a new field of Domain must be added both here and
    // in domains().
    for (auto& d : domains) j["domains"].push_back({{"identifier", d.identifier}, {"displayName", d.displayName}});
    std::error_code ec;
    fs::create_directories(supportFolder(), ec);
    // The temporary file lies in the registry's own folder, so the rename stays on one file system
    // and replaces the old text in one step.
    fs::path tmp = registryPath();
    tmp += ".tmp";
    // Checked at the close, where a full disk shows: the registry is only
    // replaced by a whole text.
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(2) << "\n";
    out.close();
    if (!out) {
        fs::remove(tmp, ec);
        return posixError(EIO, "cannot write " + tmp.string());
    }
    fs::rename(tmp, registryPath(), ec);
    if (ec) {
        // Taken before the removal below, which overwrites ec.
        const int failure = ec.value();
        fs::remove(tmp, ec);
        return posixError(failure, "cannot replace " + registryPath().string());
    }
    return std::nullopt;
}

std::optional<Error> DomainManager::addDomain(const Domain& domain) {
    if (domain.identifier.empty()) return posixError(EINVAL, "a domain needs an identifier");
    // driveFolder gives an empty path when the name cannot be a single path component, such as
    // "a/b".
    if (driveFolder(domain.displayName).empty()) return posixError(EINVAL, "the display name makes no folder name");
    auto all = domains();
    // Two domains never share a folder: names that differ only in blanks
    // would otherwise mount over each other.
    const auto folder = driveFolder(domain.displayName);
    // "My Drive" and "MyDrive" both give Orbisk-MyDrive, so the second is refused. The domain's
    // own entry is passed over, so it can be registered again.
    for (const auto& d : all)
        if (d.identifier != domain.identifier && driveFolder(d.displayName) == folder)
            return posixError(EEXIST, "the folder " + folder.string() + " belongs to another domain");
    bool replaced = false;
    for (auto& d : all)
        if (d.identifier == domain.identifier) {
            d = domain;
            replaced = true;
        }
    if (!replaced) all.push_back(domain);
    // Saved first, so a domain whose host fails to start stays registered and startAll() can try
    // again.
    if (auto err = save(all)) return err;
    return start(domain);
}

namespace {
// A host that was killed leaves a dead mount behind; it goes lazily.
void unmountLeftover(const fs::path& mount) {
    if (mount.empty() || !isMountPoint(mount)) return;
    std::vector<std::string> argv_s{"fusermount3", "-u", "-z", mount.string()};
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
}
} // namespace

std::optional<Error> DomainManager::removeDomain(const std::string& identifier) {
    // An error from stop() does not end the removal; it is returned at the end, unless saving
    // fails first.
    auto err = stop(identifier);
    auto all = domains();
    // Must come before the erase, because the mount folder is worked out from the entry's display
    // name.
    for (auto& d : all)
        if (d.identifier == identifier) unmountLeftover(driveFolder(d.displayName));
    std::erase_if(all, [&](const Domain& d) { return d.identifier == identifier; });
    if (auto saved = save(all)) return saved;
    std::error_code ec;
    fs::remove_all(domainFolder(identifier), ec);
    return err;
}

std::optional<Error> DomainManager::removeAllDomains() {
    std::optional<Error> first;
    // domains() returns a copy, so removing entries from the registry does not disturb this loop.
    // One failure does not stop the rest; the first error is returned.
    for (auto& d : domains()) {
        auto err = removeDomain(d.identifier);
        if (err && !first) first = err;
    }
    return first;
}

std::optional<Error> DomainManager::startAll() {
    std::optional<Error> first;
    for (auto& d : domains()) {
        auto err = start(d);
        if (err && !first) first = err;
    }
    return first;
}

std::optional<Error> DomainManager::start(const Domain& domain) {
    if (runningHost(domain.identifier) != 0) return std::nullopt;
    fs::path mount = driveFolder(domain.displayName);
    std::error_code ec;
    fs::create_directories(mount, ec);
    fs::path folder = domainFolder(domain.identifier);
    // The folder must exist before the spawn, since the child opens host.log in it.
    fs::create_directories(folder, ec);
    std::string log = (folder / "host.log").string();

    std::vector<std::string> argv_s{program_.string(), "--domain", domain.identifier, "--mount", mount.string()};
    std::vector<char*> argv;
    // argv points into the strings of argv_s, which must stay unchanged until the spawn.
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order added, so output 1 is already the log when error output is
    // made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own keeps the host clear of the starting terminal's Ctrl-C and hang-up.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // The error number is the return value, not errno. Zero means the process was created, not
    // that its mount is ready.
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return posixError(rc, "cannot start " + program_.string());
    return std::nullopt;
}

std::optional<Error> DomainManager::stop(const std::string& identifier) {
    pid_t pid = runningHost(identifier);
    if (pid == 0) return std::nullopt;
    ::kill(pid, SIGTERM);
    Clock& c = clock();
    // Checked about every 20 ms, so the default of 10,000 ms allows roughly 500 looks before the
    // host is killed.
    auto deadline = c.now() + stopTimeout;
    while (runningHost(identifier) != 0) {
        ::waitpid(pid, nullptr, WNOHANG);  // reaps the host when it is our child
        if (c.now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, WNOHANG);
            return posixError(ETIMEDOUT, "the host of " + identifier + " did not stop in time");
        }
        c.sleep_for(20ms);
    }
    ::waitpid(pid, nullptr, WNOHANG);
    return std::nullopt;
}

} // namespace orbisk::fileprovider

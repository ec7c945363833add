// The engine entry: argument scan, option table, connections file, record to
// option maps, mount-path choice and the run of one drive's engine.
#include "engine/main_entry.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "connections/connection.h"
#include "engine/fuse_mount.h"
#include "engine/kvfs.h"
#include "engine/smb_mount.h"
#include "core/logging.h"
#include "engine/ruredevi.h"
#include "engine/support_paths.h"
#include "engine/webgui.h"
#include "engine/tarnwell.h"

std::atomic<int> kvfs_tarnwell{0};
std::atomic<int> kvfs_server{0};
std::atomic<int> kvfs_node{0};
std::atomic<bool> clean_exit{false};

std::string platform() { return "linux"; }

void on_sigabrt(int) {
    static const char text[] = "Exiting Kestrune\n";
    ssize_t ignored = ::write(2, text, sizeof(text) - 1);
    (void)ignored;
}

namespace kvfs_entry {

namespace {

bool names_secret(const std::string& key) {
    for (const char* word : {"password", "secret", "token", "passphrase"}) {
        if (key.find(word) != std::string::npos) return true;
    }
    return false;
}

// The mounted mode's engine lives until the process ends: the file-icon
// server of the bridge reads its database until then.
void keep_engine(std::unique_ptr<KvFS> engine) {
    static std::mutex keep_mutex;
    static auto* kept = new std::vector<std::unique_ptr<KvFS>>();
    std::lock_guard<std::mutex> lock(keep_mutex);
    kept->push_back(std::move(engine));
}

const nlohmann::json* text_member(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

} // namespace

std::string printable_argument(const std::string& argument) {
    const std::size_t eq = argument.find('=');
    if (eq == std::string::npos || !names_secret(argument.substr(0, eq))) return argument;
    return argument.substr(0, eq + 1) + "<redacted>";
}

cxxopts::Options make_option_table() {
    cxxopts::Options table(kProgramName, std::string(kProgramName) + " " + kVersion);
    table.allow_unrecognised_options();
    // clang-format off
    table.add_options()
        ("help", "Print help")
        ("config", "Launch web-based user-interface")
        ("list", "List all configured connections")
        ("foreground", "Keep kvfs in the foreground")
        ("sync", "Enable sync write operations")
        ("mount", "Mount a drive", cxxopts::value<std::string>(), "drive_name")
        ("unmount", "Unmount a drive", cxxopts::value<std::string>(), "drive_name")
        ("unmount-all", "Unmount all drives")
        ("tarnwell", "tarnwell mode");
    // clang-format on
    return table;
}

std::string help_text() { return make_option_table().help({"", "Group"}); }

nlohmann::json read_connections_file(const std::string& path, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return nlohmann::json::array();
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    if (in && S_ISREG(st.st_mode)) content << in.rdbuf();
    if (!in || !S_ISREG(st.st_mode) || in.bad()) {
        if (error) *error = "The connections file " + path + " cannot be read";
        return nlohmann::json::array();
    }
    nlohmann::json records = nlohmann::json::parse(content.str(), nullptr, false);
    if (records.is_discarded() || !records.is_array()) {
        if (error) *error = "The connections file " + path + " is not a JSON array";
        return nlohmann::json::array();
    }
    return records;
}

const nlohmann::json* find_record(const nlohmann::json& records, const std::string& drive) {
    const nlohmann::json* chosen = nullptr;
    if (!records.is_array()) return nullptr;
    for (const nlohmann::json& record : records) {
        if (!record.is_object()) continue;
        const nlohmann::json* name = text_member(record, "name");
        const nlohmann::json* id = text_member(record, "id");
        if ((name && name->is_string() && name->get<std::string>() == drive) ||
            (id && id->is_string() && id->get<std::string>() == drive))
            chosen = &record;
    }
    return chosen;
}

std::string record_to_options(const nlohmann::json& record, const std::string& favorites_file, bool sync,
                              OptionMap& engine, OptionMap& working) {
    if (!record.is_object()) return "The connection record is not a JSON object";
    // Every key the table reads must be text when present.
    for (const char* key : {"name", "id", "type", "protocol", "username", "region", "remotePath", "host", "server",
                            "root", "mountpoint", "authMethods", "port", "private_key_file", "password"}) {
        const nlohmann::json* value = text_member(record, key);
        if (value && !value->is_string()) return std::string("The connection record's \"") + key + "\" is not text";
    }
    for (const char* key : {"name", "id", "username"}) {
        if (!text_member(record, key)) return std::string("The connection record has no \"") + key + "\"";
    }
    if (!text_member(record, "type") && !text_member(record, "protocol"))
        return "The connection record has no \"type\"";

    auto text = [&](const char* key) -> std::string {
        const nlohmann::json* value = text_member(record, key);
        return value ? value->get<std::string>() : std::string();
    };
    auto has = [&](const char* key) { return text_member(record, key) != nullptr; };
    auto both = [&](const std::string& key, const std::string& value) {
        engine[key] = value;
        working[key] = value;
    };

    both("favoritesFile", favorites_file);
    both("kvfs", "true");
    if (sync) {
        engine["syncUnlink"] = "true";
        engine["syncMkdir"] = "true";
        engine["syncRename"] = "true";
    }
    both("name", text("name"));
    engine["volname"] = text("name");
    both("region", text("region"));
    both("remotePath", text("remotePath"));
    both("id", text("id"));
    both("type", has("protocol") ? text("protocol") : text("type"));
    both("protocol", text("type"));
    both("host", has("host") ? text("host") : text("server"));
    both("username", text("username"));
    both("root", text("root"));
    both("mountPath", text("mountpoint"));
    both("authMethods", has("authMethods") ? text("authMethods") : "agent,password,keyboard-interactive");
    both("port", text("port").empty() ? "22" : text("port"));
    both("private_key_file", text("private_key_file").empty() ? "~/.ssh/id_rsa" : text("private_key_file"));
    if (!text("password").empty()) both("password", text("password"));
    return "";
}

std::string choose_mount_path(const std::string& base) {
    for (int n = 0; n < 20; ++n) {
        const std::string candidate = n == 0 ? base : base + " " + std::to_string(n);
        ::rmdir(candidate.c_str()); // only an empty folder goes
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) return candidate;
    }
    return base + " 20";
}

} // namespace kvfs_entry

namespace {

using kvfs_entry::OptionMap;

// What the argument scan found.
struct ScanResult {
    bool install = false;
    bool kvfs = false;
    bool has_switch = false; // some argument begins with "-"
};

ScanResult scan_arguments(int argc, char** argv, KvFS& engine) {
    ScanResult scan;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) continue;
        const std::string argument(argv[i]);
        std::cout << kvfs_entry::printable_argument(argument) << "\n";
        if (!argument.empty() && argument[0] == '/') {
            engine.arguments.push_back(argument);
            continue;
        }
        if (argument == "-NSDocumentRevisionsDebugMode") continue;
        if (argument == "--tarnwell") {
            KVLOG("http") << "tarnwell mode";
            kvfs_tarnwell.store(1);
        }
        if (argument == "kvinstall=true") scan.install = true;
        if (argument == "kvfs=true") scan.kvfs = true;
        if (!argument.empty() && argument[0] == '-') {
            scan.has_switch = true;
            continue;
        }
        engine.arguments.push_back(argument);
    }
    std::cout.flush();
    return scan;
}

// The drive's id for messages: the record's id when it is text, else the argument.
std::string message_id(const nlohmann::json* record, const std::string& drive) {
    if (record && record->is_object()) {
        auto it = record->find("id");
        if (it != record->end() && it->is_string()) return it->get<std::string>();
    }
    return drive;
}

// The mounted mode without --foreground: the process forks, and the first
// process waits until the second has mounted (or failed) and returns its
// status, so the caller learns whether the mount worked. The second process
// goes on in a session of its own.
struct Detach {
    int status_fd = -1; // the second process reports its status here
    bool first = false; // this is the waiting process
    int status = 1;
};

Detach detach_from_terminal() {
    Detach result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    std::cout.flush();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return result;
    }
    if (child > 0) {
        ::close(fds[1]);
        unsigned char status = 1;
        const ssize_t n = ::read(fds[0], &status, 1);
        ::close(fds[0]);
        if (n != 1) {
            int child_status = 0;
            ::waitpid(child, &child_status, 0);
            status = 1;
        }
        result.first = true;
        result.status = status;
        return result;
    }
    ::close(fds[0]);
    ::setsid();
    result.status_fd = fds[1];
    return result;
}

void report_detached(Detach& detach, unsigned char status) {
    if (detach.status_fd < 0) return;
    const ssize_t ignored = ::write(detach.status_fd, &status, 1);
    (void)ignored;
    ::close(detach.status_fd);
    detach.status_fd = -1;
    if (status == 0) {
        // Nothing is left to say on the caller's streams.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
            ::close(null);
        }
        if (::chdir("/") != 0) KVLOG("http") << "cannot change to /";
    }
}

int run_engine(int argc, char** argv, std::atomic<int>* quit) {
    kvlog::configure_logging();
    const int starting_parent = static_cast<int>(::getppid());
    bool foreground = false;

    // In the application's mode the engine is destroyed once its command
    // server has returned (every block it started has ended), so a stopped
    // drive leaves no thread behind: its database's threads and its backend's
    // (an SFTP keep-alive) are joined before the stop is acknowledged.
    auto owned = std::make_unique<KvFS>();
    KvFS& engine = *owned;

    const ScanResult scan = scan_arguments(argc, argv, engine);
    engine.load_options();
    OptionMap working = engine.options;
    if (scan.install) working["kvinstall"] = "true";
    if (scan.kvfs) working["kvfs"] = "true";

    std::string drive;
    // The option table applies in the application's (and server) mode, and to
    // any stand-alone invocation that gives options or no argument at all; a
    // key=value invocation keeps to its key=value options.
    if (kvfs_tarnwell.load() || kvfs_server.load() || scan.has_switch || argc <= 1) {
        cxxopts::Options table = kvfs_entry::make_option_table();
        std::vector<const char*> args(argv, argv + argc);
        cxxopts::ParseResult parsed;
        try {
            parsed = table.parse(argc, args.data());
        } catch (const cxxopts::exceptions::exception& e) {
            std::cerr << e.what() << std::endl;
            return 1;
        }
        if (parsed.count("config")) return WebGUI::start();
        const std::string favorites = orbisk::paths::connections_file();
        std::string file_error;
        const nlohmann::json records = kvfs_entry::read_connections_file(favorites, &file_error);
        if (!file_error.empty()) std::cerr << file_error << std::endl;
        if (parsed.count("list")) {
            if (!file_error.empty()) return 1;
            std::printf("%-30s %-15s\n", "Name", "Drive Type");
            for (const nlohmann::json& record : records) {
                auto field = [&](const char* key) {
                    if (!record.is_object()) return std::string();
                    auto it = record.find(key);
                    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
                };
                std::printf("%-30s %-15s\n", field("name").c_str(), field("type").c_str());
            }
            std::fflush(stdout);
            return 0;
        }
        if (parsed.count("help") || (parsed.arguments().empty() && !scan.install)) {
            std::cout << kvfs_entry::help_text() << std::endl;
            return 0;
        }
        kvfs_tarnwell.store(parsed.count("tarnwell") ? 1 : 0);
        if (parsed.count("mount")) drive = parsed["mount"].as<std::string>();
        if (parsed.count("unmount-all")) return WebGUI::unmount_all();
        foreground = parsed.count("foreground") != 0;
        if (parsed.count("unmount-all")) {
            // Drives are unmounted one by one with --unmount.
            return 0;
        }
        if (parsed.count("unmount")) {
            const nlohmann::json* record = kvfs_entry::find_record(records, parsed["unmount"].as<std::string>());
            if (!record || !record->is_object() || !record->contains("name") || !(*record)["name"].is_string()) {
                std::cerr << "Cannot find the drive named: " << parsed["unmount"].as<std::string>() << std::endl;
                return 1;
            }
            return kvfs_mount::unmount_folder(orbisk::paths::drive_folder((*record)["name"].get<std::string>()));
        }

        if (!file_error.empty()) {
            // The drive cannot be looked up: the reason, not "not found".
            Ruredevi::send(drive, kestrune::message(kestrune::kConnectFailure, file_error));
            return 1;
        }
        const nlohmann::json* record = kvfs_entry::find_record(records, drive);
        if (!record) {
            std::cerr << "Cannot find the drive named: " << drive << std::endl;
            return kvfs_tarnwell.load() ? 0 : 1;
        }
        // The process is never detached here: the mounted mode that would
        // outlive the terminal is not part of this build.
        const std::string reason =
            kvfs_entry::record_to_options(*record, favorites, parsed.count("sync") != 0, engine.options, working);
        if (!reason.empty()) {
            std::cerr << reason << std::endl;
            Ruredevi::send(message_id(record, drive), kestrune::message(kestrune::kConnectFailure, reason));
            return 1;
        }
    }

    KVLOG("info") << "Starting up Kestrune";
    KVLOG("http") << " version " << kvfs_entry::kVersion;
    if (working.count("kvfs")) kvfs_v5.store(0);

    const bool app_mode = kvfs_tarnwell.load() != 0;
    if (app_mode) {
        working["mountPath"] = orbisk::paths::application_mount_folder(drive);
    } else if (!kvfs_node.load()) {
        // One engine per drive: a second mount of the drive would share its
        // database. Taken before anything touches the mount folders.
        if (working["type"] != "smb") {
            std::string why;
            if (engine.claim_drive(&why) != 0) {
                std::cerr << why << std::endl;
                Ruredevi::send(working["id"], kestrune::message(kestrune::kConnectFailure, why));
                return 1;
            }
        }
        const std::string base = orbisk::paths::drive_folder(working["name"]);
        // A mount of ours left by a killed process is cleared first.
        kvfs_mount::clear_stale_mount(base);
        working["mountPath"] = kvfs_entry::choose_mount_path(base);
        std::cout << kestrune::kClaimMountpoint << ":" << getpid() << ":" << working["mountPath"] << std::endl;
    }
    engine.options["mountPath"] = working["mountPath"];

    // An SMB share is mounted by the desktop's own client; no engine runs.
    if (!app_mode && working["type"] == "smb") {
        install_bridge(std::make_unique<Ruredevi>(working["mountPath"], working["id"], nullptr, ""));
        Ruredevi::send(working["id"], kestrune::message(kestrune::kClaimMountpoint,
                                                        std::to_string(getpid()) + ":" + working["mountPath"]));
        return kvfs_smb::mount_smb(working);
    }

    // No umask(0): every file and folder the engine makes gets an explicit,
    // private mode, and the application's process keeps its own mask.
    if (app_mode) engine.options["tarnwell"] = "true";
    if (app_mode || kvfs_node.load()) engine.mode = 1;
    // The mounted mode detaches (unless --foreground) and leaves the stop
    // signals to the mount's guard before any engine thread starts.
    const bool mounted_mode = !app_mode && !kvfs_node.load();
    Detach detach;
    if (mounted_mode) {
        std::error_code ec;
        std::filesystem::create_directories(engine.options["mountPath"], ec);
        ::chmod(engine.options["mountPath"].c_str(), 0700);
        if (!foreground) {
            detach = detach_from_terminal();
            if (detach.first) return detach.status;
        }
        kvfs_mount::block_stop_signals();
    }
    if (engine.init() != 0) {
        report_detached(detach, 1);
        return 1;
    }

    if (app_mode || kvfs_node.load()) {
        run_command_server(engine.get_filesdb(), engine.get_connection(), working, quit);
        owned.reset();
        if (quit) quit->store(2);
        KVLOG("http") << "returning from tarnwell";
        return 0;
    }

    // The mounted path. The secret was read while signing in; later prompts
    // get the empty answer (the working secret stays) instead of waiting on
    // an input nobody writes to.
    Connection::set_answers_from_input(false);
    kvfs_entry::keep_engine(std::move(owned));
    Ruredevi::send(engine.options["id"], kestrune::message(kestrune::kClaimMountpoint,
                                                           std::to_string(getpid()) + ":" + engine.options["mountPath"]));
    std::cout.flush();
    kvfs_mount::MountSettings settings;
    settings.mount_path = engine.options["mountPath"];
    settings.fs_name = "orbisk-" + engine.options["id"];
    settings.parent_pid = kvfs_server.load() ? 0 : starting_parent;
    settings.mounted = [&detach] { report_detached(detach, 0); };
    std::string error;
    const int rc = kvfs_mount::run_mount(engine, settings, &error);
    if (rc != 0) {
        std::cerr << error << std::endl;
        Ruredevi::send(engine.options["id"], kestrune::message(kestrune::kConnectFailure, error));
        report_detached(detach, 1);
        return 1;
    }
    clean_exit.store(true);
    return 0;
}

} // namespace

int real_main(int argc, char** argv, std::atomic<int>* quit) {
    try {
        return run_engine(argc, argv, quit);
    } catch (const std::exception& e) {
        std::cerr << "engine stopped: " << e.what() << std::endl;
        return 1;
    }
}

// The engine entry: argument scan, option table, connections file, record to
// option maps, mount-path choice and the run of one drive's engine.
#include "engine/main_entry.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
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
#include "core/answers.h"
#include "engine/detach.h"
#include "engine/kvfs.h"
#include "engine/mount_commands.h"
#include "engine/mount_run.h"
#include "engine/mount_secret.h"
#include "engine/mount_status.h"
#include "engine/repo.h"
#include "engine/smb_mount.h"
#include "core/logging.h"
#include "engine/ruredevi.h"
#include "engine/support_paths.h"
#include "engine/webgui.h"
#include "engine/tarnwell.h"

// Process-wide, not per drive. scan_arguments raises it as soon as it sees --tarnwell, and
// run_engine later overwrites it with what the parsed option table says.
std::atomic<int> kvfs_tarnwell{0};
std::atomic<int> kvfs_server{0};
// When non-zero, run_engine serves the drive through the command server as in the application's
// mode, but without choosing a mount path or setting the "tarnwell" option.
std::atomic<int> kvfs_node{0};
// Set at the end of a mount that returned 0; failed runs and the application's mode leave it
// false.
std::atomic<bool> clean_exit{false};

std::string platform() { return "linux"; }

void on_sigabrt(int) {
    // A signal handler may only call async-signal-safe functions, so the text is a static array
    // passed to write rather than a stream or a string. The size less 1 leaves out the closing
    // null: 17 bytes go to standard error.
    static const char text[] = "Exiting Kestrune\n";
    ssize_t ignored = ::write(2, text, sizeof(text) - 1);
    (void)ignored;
}

namespace kvfs_entry {

const char kVersion[] = ORBISK_PROJECT_VERSION;

namespace {

bool names_secret(const std::string& key) {
    // A case-sensitive substring test on the key: "password" and "refresh_token" match, while
    // "private_key_file", which holds a path, does not.
    for (const char* word : {"password", "secret", "token", "passphrase"}) {
        if (key.find(word) != std::string::npos) return true;
    }
    return false;
}

// The mounted mode's engine lives until the process ends: the file-icon
// server of the bridge reads its database until then.
void keep_engine(std::unique_ptr<KvFS> engine) {
    static std::mutex keep_mutex;
    // The vector is allocated and never freed, so no static destructor takes the engines down at
    // process exit. The mutex is there because runs in several threads may add to it.
    static auto* kept = new std::vector<std::unique_ptr<KvFS>>();
    std::lock_guard<std::mutex> lock(keep_mutex);
    kept->push_back(std::move(engine));
}

// Despite the name, the member is returned whatever its JSON type, so callers check is_string
// before reading it as text; null means the key is absent. The pointer leads into `record` and is
// good only as long as that record lives.
const nlohmann::json* text_member(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

} // namespace

// The log form of an argument. The key is what stands before the first '=', and the value alone is
// replaced: "password=abc" becomes "password=<redacted>". An argument without '=' comes back
// unchanged.
std::string printable_argument(const std::string& argument) {
    const std::size_t eq = argument.find('=');
    if (eq == std::string::npos || !names_secret(argument.substr(0, eq))) return argument;
    return argument.substr(0, eq + 1) + "<redacted>";
}

cxxopts::Options make_option_table() {
    cxxopts::Options table(kProgramName, std::string(kProgramName) + " " + kVersion);
    // Without this, parse would throw on an unknown option. Here such options land in unmatched()
    // together with plain words and key=value arguments, and unknown_options then picks out the
    // ones that begin with '-'.
    table.allow_unrecognised_options();
    // clang-format off
    table.add_options()
        ("help", "Show what each command does")
        ("config", "Edit the drives in the web browser")
        ("list", "List the drives with their ids")
        ("foreground", "Stay in the foreground")
        ("sync", "Make changes of folders on the store before answering")
        ("verbose", "Write the log to standard error")
        ("mount", "Mount a drive", cxxopts::value<std::string>(), "drive")
        ("unmount", "Unmount a drive", cxxopts::value<std::string>(), "drive")
        ("unmount-all", "Unmount every drive")
        ("status", "Show the drives' state", cxxopts::value<std::string>()->implicit_value(""), "drive")
        ("now", "With --unmount: leave the changes that wait for the next mount")
        ("lazy", "With --unmount: detach the folder even while programs use it")
        ("save-secret", "With --mount: keep a typed secret in the keyring once it worked")
        ("machine", "Write the drive's message lines to standard output, also on a terminal")
        ("tarnwell", "Serve a drive to the Orbisk application");
    // clang-format on
    return table;
}

// "/usr/bin/kvfs" gives "kvfs", and a name without a slash is returned whole. A null or empty
// argv[0] falls back to "kvfs", so usage messages still have a name to show.
std::string program_name(const char* argv0) {
    const std::string called = argv0 && *argv0 ? argv0 : "kvfs";
    const std::size_t slash = called.find_last_of('/');
    return slash == std::string::npos ? called : called.substr(slash + 1);
}

// This text, not the descriptions in make_option_table, is what --help and usage errors print, so
// a new option has to be described here as well. The folders are looked up on each call and show
// the paths in use for this user.
std::string help_text(const std::string& program) {
    const std::string p = program;
    return "Usage: " + p + " COMMAND [OPTIONS]\n"
           "\n"
           "Orbisk's drive engine: it makes a cloud-storage connection (a \"drive\") a folder that\n"
           "every program can use. The drives are listed in " + orbisk::paths::connections_file() + ".\n"
           "\n"
           "Commands:\n"
           "  " + p + " --list            List the drives: name, id and type.\n"
           "  " + p + " --mount DRIVE     Mount the drive (its name or id) at " + orbisk::paths::cloud_storage_folder() +
           "/Orbisk-<name>.\n"
           "                         Finds the drive's secret, then keeps running in the background;\n"
           "                         changes are written to the store in the background too.\n"
           "                         The secret is read from the file named by $" + kvfs_secret::kSecretFileVariable + ",\n"
           "                         else from the keyring (where Orbisk keeps it), else asked for (or read\n"
           "                         from standard input).\n"
           "  " + p + " --unmount DRIVE   Store the changes that wait, unmount the drive and stop its engine.\n"
           "  " + p + " --status [DRIVE]  Show whether each drive is mounted, what waits for the store and\n"
           "                         the last failure.\n"
           "  " + p + " --unmount-all     Unmount every drive.\n"
           "  " + p + " --config          Add and edit drives in the web browser (on 127.0.0.1:28080).\n"
           "  " + p + " --help            Show this help.\n"
           "\n"
           "Options:\n"
           "  --foreground           With --mount: stay in the foreground until Ctrl-C or the terminal closes\n"
           "                         (without it the drive stays mounted until --unmount or logout).\n"
           "  --save-secret          With --mount: keep a typed secret in the keyring once it worked (on a\n"
           "                         terminal the engine asks).\n"
           "  --now                  With --unmount: leave the changes that wait for the next mount.\n"
           "  --lazy                 With --unmount: detach the folder even while programs use it; the engine\n"
           "                         ends once they have left it.\n"
           "  --sync                 With --mount: create, rename and remove folders and files on the\n"
           "                         store before answering the program that asked.\n"
           "  --machine              Write the drive's message lines (\"<id>:KESTRUNE_...\") to standard\n"
           "                         output also on a terminal (they go there whenever it is not one).\n"
           "  --verbose              Write the log to standard error instead of " + orbisk::paths::support_folder() +
           "/kvfs.log.\n"
           "  --tarnwell             Serve the drive to the Orbisk application (the application uses it).\n";
}

std::vector<std::string> unknown_options(const cxxopts::ParseResult& parsed) {
    std::vector<std::string> unknown;
    for (const std::string& argument : parsed.unmatched()) {
        // The size test lets a lone "-" pass as a plain word. Key=value arguments and words such
        // as the drive after --status pass too, because they do not begin with '-'.
        if (argument.size() > 1 && argument[0] == '-') unknown.push_back(argument);
    }
    return unknown;
}

// Builds the table in two passes: the first collects the rows and the column widths, the second
// pads the name and id columns. Entries that are not JSON objects are left out; a field that is
// missing or not text shows as blank.
std::string list_text(const nlohmann::json& records) {
    struct Row {
        std::string name, id, type;
    };
    // The header is an ordinary row, so it takes part in the width calculation and a column is at
    // least as wide as its title.
    std::vector<Row> rows{{"Name", "Id", "Drive Type"}};
    for (const nlohmann::json& record : records) {
        auto field = [&](const char* key) {
            if (!record.is_object()) return std::string();
            auto it = record.find(key);
            return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        if (record.is_object()) rows.push_back({field("name"), field("id"), field("type")});
    }
    std::size_t name_width = 0, id_width = 0;
    for (const Row& row : rows) {
        name_width = std::max(name_width, row.name.size());
        id_width = std::max(id_width, row.id.size());
    }
    std::string text;
    for (const Row& row : rows) {
        // Padding is the column width less the cell's own length, plus 2 for the gap. With
        // "Photos" (6) as the longest name, "Name" (4) is followed by 6 - 4 + 2 = 4 spaces. The
        // type comes last and needs no padding.
        text += row.name + std::string(name_width - row.name.size() + 2, ' ') + row.id +
                std::string(id_width - row.id.size() + 2, ' ') + row.type + "\n";
    }
    return text;
}

// Returns an array on every path, so callers can loop over the result without a check; a failure
// shows only in *error. On success *error is not cleared, so the caller passes an empty string.
// The elements themselves are not validated here: they may be anything JSON allows.
nlohmann::json read_connections_file(const std::string& path, std::string* error) {
    struct stat st {};
    // A file that does not exist yet means "no drives" and is no error. Any other stat failure
    // leaves `st` zeroed, which fails the S_ISREG test below and is reported as unreadable.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return nlohmann::json::array();
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    if (in && S_ISREG(st.st_mode)) content << in.rdbuf();
    if (!in || !S_ISREG(st.st_mode) || in.bad()) {
        if (error) *error = "The connections file " + path + " cannot be read";
        return nlohmann::json::array();
    }
    const std::string text = content.str();
    nlohmann::json records;
    try {
        records = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // Where the text stops being JSON, as an editor counts: line and
        // column from 1, the column in bytes.
        const std::size_t at = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
        // Counts the newlines before `at`. For "[", a newline and "  x]", the parser stops at the
        // x, offset 4; one newline precedes it, so the line is 2.
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
        // The search starts one before `at`, so a newline that is itself the offending character
        // still belongs to the line it ends. The test for 0 keeps the subtraction from wrapping
        // round to the largest size.
        const std::size_t line_start = text.rfind('\n', at == 0 ? 0 : at - 1);
        // In the example above the newline is at offset 1, so the x is in column 4 - 1 = 3. On the
        // first line there is no newline to measure from, and the offset plus 1 is the column.
        const std::size_t column = line_start == std::string::npos || at == 0 ? at + 1 : at - line_start;
        if (error)
            *error = "The connections file " + path + " is not a JSON array: it stops being JSON at line " +
                     std::to_string(line) + ", column " + std::to_string(column);
        return nlohmann::json::array();
    }
    if (!records.is_array()) {
        if (error) *error = "The connections file " + path + " is not a JSON array";
        return nlohmann::json::array();
    }
    return records;
}

// Matches the drive against a record's name or its id, exactly and case-sensitively. The loop does
// not stop at a hit, so of two records called "work" the later one wins. The result points into
// `records`, which must outlive it; null means no match.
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
    // All checks come before the first write, so a refused record leaves both maps as they were.
    // An empty return value means success. Entries already in the maps, such as those from
    // key=value arguments, are overwritten by the record's where the keys agree and otherwise
    // kept.
    if (!record.is_object()) return "The connection record is not a JSON object";
    // Every key the table reads must be text when present.
    for (const char* key : {"name", "id", "type", "protocol", "username", "region", "remotePath", "host", "server",
                            "root", "mountpoint", "authMethods", "port", "private_key_file", "password"}) {
        // A JSON number or null counts as present but not text: "port": 22 is refused, "port":
        // "22" is taken, and leaving the key out gives the default.
        const nlohmann::json* value = text_member(record, key);
        if (value && !value->is_string()) return std::string("The connection record's \"") + key + "\" is not text";
    }
    for (const char* key : {"name", "id", "username"}) {
        // Presence is what counts here; an empty text passes.
        if (!text_member(record, key)) return std::string("The connection record has no \"") + key + "\"";
    }
    if (!text_member(record, "type") && !text_member(record, "protocol"))
        return "The connection record has no \"type\"";

    auto text = [&](const char* key) -> std::string {
        // The conversion cannot throw for the keys checked above. A new key read through this
        // helper must join that list, or a record holding a number there would throw instead of
        // giving a reason.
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
        // The sync switches, like "volname" below, go to the engine's map only; the other settings
        // go to both maps.
        engine["syncUnlink"] = "true";
        engine["syncMkdir"] = "true";
        engine["syncRename"] = "true";
    }
    both("name", text("name"));
    engine["volname"] = text("name");
    both("region", text("region"));
    both("remotePath", text("remotePath"));
    both("id", text("id"));
    // The two names cross over: a record's "protocol", when present, becomes the option "type",
    // which selects the backend, and the record's "type" becomes the option "protocol". A record
    // with only "type": "s3" gets "s3" for both.
    both("type", has("protocol") ? text("protocol") : text("type"));
    both("protocol", text("type"));
    // The key's presence decides, not its content: "server" is used only when the record has no
    // "host" at all. "authMethods" below works the same way, whereas "port" and "private_key_file"
    // take their defaults for an empty text too.
    both("host", has("host") ? text("host") : text("server"));
    both("username", text("username"));
    both("root", text("root"));
    both("mountPath", text("mountpoint"));
    both("authMethods", has("authMethods") ? text("authMethods") : "agent,password,keyboard-interactive");
    both("port", text("port").empty() ? "22" : text("port"));
    both("private_key_file", text("private_key_file").empty() ? "~/.ssh/id_rsa" : text("private_key_file"));
    // An empty password is not stored, so the key stays absent unless an argument already supplied
    // it, and a password given that way is not wiped by the record.
    if (!text("password").empty()) both("password", text("password"));
    return "";
}

std::string choose_mount_path(const std::string& base) {
    // Tries the base name, then "base 1" up to "base 19". A leftover empty folder is removed first
    // and its name is then free; a folder with content, a file or an active mount survives the
    // rmdir, and the next number is tried.
    for (int n = 0; n < 20; ++n) {
        const std::string candidate = n == 0 ? base : base + " " + std::to_string(n);
        ::rmdir(candidate.c_str()); // only an empty folder goes
        struct stat st {};
        // lstat does not follow links, so a symbolic link whose target is gone still counts as a
        // name in use.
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

// Sorts the arguments: paths, key=value pairs and plain words go to engine.arguments, while
// switches are only noted. For "--mount work --foreground" the list receives "work" and has_switch
// becomes true; the switches themselves are read later from argv by the option table.
ScanResult scan_arguments(int argc, char** argv, KvFS& engine) {
    ScanResult scan;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) continue;
        const std::string argument(argv[i]);
        KVLOG("http") << "argument " << kvfs_entry::printable_argument(argument);
        if (!argument.empty() && argument[0] == '/') {
            engine.arguments.push_back(argument);
            continue;
        }
        // Skipped before the test for '-', so this argument alone does not count as a switch.
        // run_engine drops it from the table's input as well, where it would be reported as an
        // unknown option.
        if (argument == "-NSDocumentRevisionsDebugMode") continue;
        if (argument == "--tarnwell") {
            KVLOG("http") << "tarnwell mode";
            kvfs_tarnwell.store(1);
        }
        // This and the next test do not end the step: both arguments also reach engine.arguments
        // and become options like other key=value pairs.
        if (argument == "kvinstall=true") scan.install = true;
        if (argument == "kvfs=true") scan.kvfs = true;
        if (!argument.empty() && argument[0] == '-') {
            scan.has_switch = true;
            continue;
        }
        engine.arguments.push_back(argument);
    }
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

// Removes the pid file when it still names this process.
struct PidFile {
    // Stays empty until the mounted mode has chosen its pid file, so in the other modes, and in
    // the process that returns after detaching, the destructor does nothing.
    std::string path;
    ~PidFile() {
        if (path.empty()) return;
        std::ifstream in(path);
        long pid = 0;
        // If another engine has since written its own pid there, the file is left alone, as is one
        // that holds no number.
        if (in >> pid && pid == static_cast<long>(::getpid())) ::unlink(path.c_str());
    }
};

// Goes through stages, and many can end the run: scan the arguments, answer a command such as
// --list, look up the drive and fill the option maps, choose the mount path, sign in through init,
// then serve. Serving means the command server in the application's or node mode, otherwise the
// mount. `engine.options` feeds init and the mount, `working` the command server. Returns 0 when
// done, 1 on failure, 2 for a command-line mistake; `quit` may be null.
int run_engine(int argc, char** argv, std::atomic<int>* quit) {
    kvlog::configure_logging();
    // Read at the very start: if the parent ended during sign-in, a later getppid would name
    // whichever process adopted this one, and a foreground mount would be tied to the wrong
    // process.
    const int starting_parent = static_cast<int>(::getppid());
    bool foreground = false;
    bool save_secret = false;
    bool parsed_machine = false;

    // In the application's mode the engine is destroyed once its command
    // server has returned (every block it started has ended), so a stopped
    // drive leaves no thread behind: its database's threads and its backend's
    // (an SFTP keep-alive) are joined before the stop is acknowledged.
    auto owned = std::make_unique<KvFS>();
    KvFS& engine = *owned;

    const ScanResult scan = scan_arguments(argc, argv, engine);
    // Has to follow the scan, which fills engine.arguments, and precede the copy into `working`,
    // which starts out with the options given on the command line.
    engine.load_options();
    OptionMap working = engine.options;
    if (scan.install) working["kvinstall"] = "true";
    if (scan.kvfs) working["kvfs"] = "true";

    std::string drive;
    // The option table applies in the application's (and server) mode, and to
    // any stand-alone invocation that gives options or no key=value argument;
    // a key=value invocation keeps to its key=value options.
    const bool key_values = std::any_of(engine.arguments.begin(), engine.arguments.end(),
                                        [](const std::string& a) { return a.find('=') != std::string::npos; });
    // In stand-alone use, "type=sftp host=h" skips this block, so the connections file is not read
    // and the options come from the arguments alone. A bare "kvfs" enters it and ends with "no
    // command given".
    if (kvfs_tarnwell.load() || kvfs_server.load() || scan.has_switch || !key_values) {
        cxxopts::Options table = kvfs_entry::make_option_table();
        const std::string program = kvfs_entry::program_name(argc > 0 ? argv[0] : nullptr);
        // A mistake on the command line: what is wrong, then the usage, on
        // standard error, and status 2.
        auto usage_error = [&](const std::string& what) {
            std::cerr << program << ": " << what << "\n\n" << kvfs_entry::help_text(program);
            std::cerr.flush();
            return 2;
        };
        std::vector<const char*> args;
        for (int i = 0; i < argc; ++i) {
            if (argv[i] && std::string(argv[i]) != "-NSDocumentRevisionsDebugMode") args.push_back(argv[i]);
        }
        cxxopts::ParseResult parsed;
        // A known option without its value, such as --mount as the last argument, throws here and
        // becomes a usage error. Unknown options do not throw; they are looked for next.
        try {
            parsed = table.parse(static_cast<int>(args.size()), args.data());
        } catch (const cxxopts::exceptions::exception& e) {
            return usage_error(e.what());
        }
        if (const auto unknown = kvfs_entry::unknown_options(parsed); !unknown.empty())
            return usage_error("unknown option " + unknown.front());
        if (parsed.count("help")) {
            std::cout << kvfs_entry::help_text(program);
            std::cout.flush();
            return 0;
        }
        // When several commands are given, the order of the tests decides: help, config, list,
        // status, unmount-all, unmount, and mount last.
        const bool has_command = parsed.count("config") || parsed.count("list") || parsed.count("mount") ||
                                 parsed.count("unmount") || parsed.count("unmount-all") || parsed.count("status");
        if (!has_command && !scan.install) return usage_error("no command given");
        if (parsed.count("config")) return WebGUI::start();
        const std::string favorites = orbisk::paths::connections_file();
        std::string file_error;
        // `records` lives until the end of this block, and the record pointers found below lead
        // into it; what the later stages need is copied into the option maps.
        const nlohmann::json records = kvfs_entry::read_connections_file(favorites, &file_error);
        // A mount reports it as the drive's failure, below.
        if (!file_error.empty() && !parsed.count("mount")) std::cerr << file_error << std::endl;
        if (parsed.count("machine")) Ruredevi::set_machine_output(true);
        if (parsed.count("list")) {
            if (!file_error.empty()) return 1;
            std::cout << kvfs_entry::list_text(records);
            std::cout.flush();
            return 0;
        }
        if (parsed.count("status")) {
            if (!file_error.empty()) return 1;
            // `--status work` as well as `--status=work`.
            std::string wanted = parsed["status"].as<std::string>();
            // The option has an implicit value, so the parser does not take the next word: in
            // "--status work" the word is left unmatched and is picked up here. The first such
            // word is used, and one given with '=' takes precedence.
            for (const std::string& argument : parsed.unmatched()) {
                if (wanted.empty() && !argument.empty() && argument[0] != '-') wanted = argument;
            }
            return kvfs_commands::show_status(records, wanted, favorites);
        }
        // The parsed table has the last word, so a 1 left by an earlier run in this process is
        // cleared when this run lacks --tarnwell.
        kvfs_tarnwell.store(parsed.count("tarnwell") ? 1 : 0);
        if (parsed.count("mount")) drive = parsed["mount"].as<std::string>();
        if (parsed.count("unmount-all")) return WebGUI::unmount_all();
        foreground = parsed.count("foreground") != 0;
        save_secret = parsed.count("save-secret") != 0;
        parsed_machine = parsed.count("machine") != 0;
        if (parsed.count("unmount")) {
            const std::string wanted = parsed["unmount"].as<std::string>();
            const nlohmann::json* record = kvfs_entry::find_record(records, wanted);
            // A record can be found by its id and still lack a name; the name is required because
            // the mount folder is derived from it.
            if (!record || !record->is_object() || !record->contains("name") || !(*record)["name"].is_string()) {
                std::cerr << "Cannot find the drive named: " << wanted << " in " << favorites << std::endl;
                return 1;
            }
            const std::string name = (*record)["name"].get<std::string>();
            kvfs_commands::UnmountChoice choice;
            choice.now = parsed.count("now") != 0;
            choice.lazy = parsed.count("lazy") != 0;
            return kvfs_commands::unmount_drive(name, message_id(record, wanted), orbisk::paths::drive_folder(name),
                                                choice);
        }

        if (!file_error.empty()) {
            // The drive cannot be looked up: the reason, not "not found".
            Ruredevi::send(drive, kestrune::message(kestrune::kConnectFailure, file_error));
            return 1;
        }
        const nlohmann::json* record = kvfs_entry::find_record(records, drive);
        if (!record) {
            std::cerr << "Cannot find the drive named: " << drive << " in " << favorites << std::endl;
            // This return, like the other early ones, does not store 2 in *quit. In the
            // application a waiting stop thread still finishes, because kvfs_lib.cpp sets the
            // start's `ended` flag once the entry returns.
            return kvfs_tarnwell.load() ? 0 : 1;
        }
        // The process is never detached here: the mounted mode that would
        // outlive the terminal is not part of this build.
        const std::string reason =
            kvfs_entry::record_to_options(*record, favorites, parsed.count("sync") != 0, engine.options, working);
        if (!reason.empty()) {
            Ruredevi::send(message_id(record, drive), kestrune::message(kestrune::kConnectFailure, reason));
            return 1;
        }
        // A drive of a type that talks to a server of the user's choice
        // cannot sign in without one: said before its secret is asked for.
        const std::string type = working["type"];
        if (!kvfs_tarnwell.load() && working["host"].empty() &&
            (type == "s3" || type == "sftp" || type == "ftp" || type == "webdav")) {
            std::cerr << "The drive " << working["name"] << " names no server: add \"host\" to its record in "
                      << favorites << std::endl;
            return 1;
        }
    }

    KVLOG("info") << "Starting up Kestrune";
    KVLOG("http") << " version " << kvfs_entry::kVersion;
    // record_to_options puts "kvfs" in the map, so this holds for a drive taken from the
    // connections file; a key=value run gets here with it only when an argument named it.
    if (working.count("kvfs")) kvfs_v5.store(0);

    // Copied once, so the choices below agree with each other even if another drive's run stores
    // the process-wide flag in the meantime.
    const bool app_mode = kvfs_tarnwell.load() != 0;
    if (app_mode) {
        working["mountPath"] = orbisk::paths::application_mount_folder(drive);
    } else if (!kvfs_node.load()) {
        // One engine per drive: a second mount of the drive would share its
        // database. Taken before anything touches the mount folders.
        if (working["type"] != "smb") {
            // An smb drive takes no lock because it returns below, before init would build a cache
            // database.
            std::string why;
            if (engine.claim_drive(&why) != 0) {
                Ruredevi::send(working["id"], kestrune::message(kestrune::kConnectFailure, why));
                return 1;
            }
        }
        const std::string base = orbisk::paths::drive_folder(working["name"]);
        // A mount of ours left by a killed process is cleared first.
        kvfs_mount::clear_stale_mount(base);
        // Has to come after the stale mount is cleared: a folder still mounted cannot be removed,
        // and the drive would move to the name with " 1" appended.
        working["mountPath"] = kvfs_entry::choose_mount_path(base);
        if (::isatty(STDOUT_FILENO) != 1 || parsed_machine)
            std::cout << kestrune::kClaimMountpoint << ":" << getpid() << ":" << working["mountPath"] << std::endl;
    }
    // From here on the mounted path reads the path from the engine's own map, while `working` goes
    // to the command server, so both must hold it.
    engine.options["mountPath"] = working["mountPath"];

    // An SMB share is mounted by the desktop's own client; no engine runs.
    if (!app_mode && working["type"] == "smb") {
        // This path returns without calling init, which installs the bridge for the other drives,
        // so it is installed here.
        install_bridge(std::make_unique<Ruredevi>(working["mountPath"], working["id"], nullptr, ""));
        Ruredevi::send(working["id"], kestrune::message(kestrune::kClaimMountpoint,
                                                        std::to_string(getpid()) + ":" + working["mountPath"]));
        return kvfs_smb::mount_smb(working);
    }

    // No umask(0): every file and folder the engine makes gets an explicit,
    // private mode, and the application's process keeps its own mask.
    if (app_mode) engine.options["tarnwell"] = "true";
    // With mode 1, init does not build the working copy and the repo, which the mounted path
    // relies on.
    if (app_mode || kvfs_node.load()) engine.mode = 1;
    // The mounted mode detaches (unless --foreground) and leaves the stop
    // signals to the mount's guard before any engine thread starts.
    const bool mounted_mode = !app_mode && !kvfs_node.load();
    kvfs_detach::Detach detach;
    // Declared at this level so that its destructor runs on every return below: a failed sign-in
    // or mount removes the pid file as a normal end does.
    PidFile pid_file;
    std::shared_ptr<kvfs_secret::Asked> asked;
    bool at_terminal = false;
    if (mounted_mode) {
        std::error_code ec;
        std::filesystem::create_directories(engine.options["mountPath"], ec);
        ::chmod(engine.options["mountPath"].c_str(), 0700);
        if (!foreground) {
            detach = kvfs_detach::detach_from_terminal(quit);
            // The process that goes on calls report_detached on each failing return from here on,
            // and settings.mounted reports 0 once the mount stands. A return added to the mounted
            // path needs the same call.
            if (detach.first) return detach.status;
        }
        // Threads inherit the signal mask of the thread that creates them, so blocking must come
        // before init starts any. A stop signal sent during sign-in then stays pending and is
        // noticed after init.
        kvfs_mount::block_stop_signals();
        // Chosen after detaching, so the pid written is that of the process that serves the drive.
        pid_file.path = kvfs_commands::engine_pid_file(working["id"]);
        std::ofstream(pid_file.path) << ::getpid() << "\n";
        ::unlink(kvfs_status::now_file(working["id"]).c_str()); // a request left by an earlier unmount
        // The secret: a named file, then the keyring, then the question.
        const kvfs_secret::Stored stored = kvfs_secret::find_stored(engine.options);
        if (!stored.error.empty()) {
            std::cerr << stored.error << std::endl;
            kvfs_detach::report_detached(detach, 1);
            return 1;
        }
        // Must precede init, which signs in and may need these answers.
        asked = kvfs_secret::install_answers(stored, detach.ask);
        // The question to keep a typed secret needs a person and a keyring.
        at_terminal = stored.keyring_answers && (detach.channel >= 0 ? detach.terminal : ::isatty(STDIN_FILENO) == 1);
    }
    // init has already reported its reason to the application, so only the status is passed on.
    if (engine.init() != 0) {
        kvfs_detach::report_detached(detach, 1);
        return 1;
    }
    if (mounted_mode && engine_answers::stop_signal_pending()) {
        // Stopped while signing in: nothing is mounted.
        std::cerr << "Stopped before the drive was mounted." << std::endl;
        kvfs_detach::report_detached(detach, 1);
        return 1;
    }
    bool read_only = false;
    // Only an unreachable store leads to the read-only mount or to giving up. A first listing that
    // failed for another reason lets the mount go ahead with read_only still false.
    if (mounted_mode && engine.first_listing() != 0 && engine.get_repo() && engine.get_repo()->store_unreachable()) {
        // The store does not answer: a drive with a cache is shown from it,
        // read-only; one without has nothing to show.
        // On a terminal the reason has just been shown as the drive's status.
        const std::string why = Ruredevi::shows_sentences() ? "" : engine.get_repo()->failure_report() + ". ";
        if (!engine.root_cached()) {
            std::cerr << why << "Nothing is mounted: the drive has no cached copy to show." << std::endl;
            kvfs_detach::report_detached(detach, 1);
            return 1;
        }
        std::cerr << why << "The drive is mounted read-only, from its cache." << std::endl;
        read_only = true;
    }
    // A successful listing is the proof that the secret works. One that was not typed is passed on
    // as empty text, so a secret from a file or the keyring is not offered for keeping.
    if (mounted_mode && asked && engine.first_listing() == 0) {
        // A typed secret that just worked may be kept for the next mount.
        const std::string said = kvfs_secret::offer_to_keep(engine.options, asked->secret_typed ? asked->secret : "",
                                                            save_secret, at_terminal);
        if (!said.empty()) std::cerr << said << std::endl;
    }

    if (app_mode || kvfs_node.load()) {
        run_command_server(engine.get_filesdb(), engine.get_connection(), working, quit);
        // `engine` refers to this object and must not be used after this line.
        owned.reset();
        // Stored last because wait_for_stop accepts 2 as the end of the engine, after which
        // restartDrive starts the next one; an earlier 2 would let both engines run on the same
        // drive at once.
        if (quit) quit->store(2);
        KVLOG("http") << "returning from tarnwell";
        return 0;
    }

    // The mounted path. The secret was read while signing in; later prompts
    // get the empty answer (the working secret stays) instead of waiting on
    // an input nobody writes to.
    Connection::set_answers_from_input(false);
    // Moving the unique_ptr does not move the object, so the reference `engine` stays good for the
    // rest of the function.
    kvfs_entry::keep_engine(std::move(owned));
    Ruredevi::send(engine.options["id"], kestrune::message(kestrune::kClaimMountpoint,
                                                           std::to_string(getpid()) + ":" + engine.options["mountPath"]));
    // Standard output is buffered when it is a pipe or a file; without the flush a reader could
    // wait for this message as long as the drive is mounted.
    std::cout.flush();
    kvfs_mount::MountSettings settings;
    settings.mount_path = engine.options["mountPath"];
    settings.fs_name = "orbisk-" + engine.options["id"];
    // In the foreground the mount ends with the process that started it; a
    // detached one lives until `kvfs --unmount`, logout or shutdown.
    settings.parent_pid = kvfs_server.load() || !foreground ? 0 : starting_parent;
    settings.read_only = read_only;
    // This callback and the two below hold references to locals of this function, so run_mount
    // must not leave them to be called after it returns.
    settings.mounted = [&detach] { kvfs_detach::report_detached(detach, 0); };
    kvfs_status::Writer status(engine, read_only);
    // Progress is shown only to someone who can see it: a foreground run whose standard error is a
    // terminal.
    status.show_progress = foreground && ::isatty(STDERR_FILENO) == 1;
    settings.tick = [&status] { status.publish(true, false); };
    settings.unmounted = [&status] { status.store_pending(); };
    std::string error;
    const int rc = kvfs_mount::run_mount(engine, settings, &error);
    // Comes before the test of rc, so a failed mount and a normal end both publish with false as
    // the first argument, where the tick passes true.
    status.publish(false, false);
    if (rc != 0) {
        Ruredevi::send(engine.options["id"], kestrune::message(kestrune::kConnectFailure, error));
        kvfs_detach::report_detached(detach, 1);
        return 1;
    }
    clean_exit.store(true);
    return 0;
}

} // namespace

int real_main(int argc, char** argv, std::atomic<int>* quit) {
    // In the application the engine runs in a detached thread, and an exception leaving that
    // thread would end the whole process with its other drives. Caught here, a standard exception
    // ends this run only, with status 1.
    try {
        return run_engine(argc, argv, quit);
    } catch (const std::exception& e) {
        std::cerr << "engine stopped: " << e.what() << std::endl;
        return 1;
    }
}

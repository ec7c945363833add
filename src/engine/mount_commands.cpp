// `kvfs --unmount` and `kvfs --status` (see mount_commands.h). The unmount
// waits for the engine on the real clock: it is a separate process, and the
// wait ends when the engine does, or when it has made no progress for a minute.
#include "engine/mount_commands.h"

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "engine/main_entry.h"
#include "engine/mount_run.h"
#include "engine/mount_status.h"
#include "engine/support_paths.h"

namespace kvfs_commands {

namespace {

using namespace std::chrono_literals;

// A mount table path with its octal escapes (\040 for a blank) undone.
std::string unescape_mount_path(const std::string& field) {
    std::string path;
    // Any other character is copied as it is, including a backslash that does not start a
    // three-digit octal escape.
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The length test keeps all three digits inside the field. For \040 the digits are "040",
        // which is 32 in base 8, a blank; i then moves on by 3 and the loop's own step passes the
        // last digit.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                path += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        path += field[i];
    }
    return path;
}

std::string text_of(const nlohmann::json& record, const char* key) {
    auto it = record.find(key);
    // A missing key and a value that is not text both give an empty string, so callers need only
    // one test.
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::string engine_pid_file(const std::string& drive_id) {
    return orbisk::paths::support_folder() + "/kvfs-" + drive_id + ".pid";
}

pid_t running_engine(const std::string& drive_id) {
    std::ifstream in(engine_pid_file(drive_id));
    long pid = 0;
    // Zero and negative numbers are refused because kill() would take them as process groups
    // rather than one process.
    if (!(in >> pid) || pid <= 0) return 0;
    // The file may outlast its engine and the number may since belong to another program, so the
    // process's name must match too. With no such process the name stays empty and the result is
    // 0.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "kvfs" ? static_cast<pid_t>(pid) : 0;
}

bool is_mount_point(const std::string& path) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        // The mount point is the fifth field of a mountinfo line, and it is compared exactly, so a
        // trailing slash in the path prevents a match.
        if (fields >> id >> parent >> device >> root >> mount_point && unescape_mount_path(mount_point) == path)
            return true;
    }
    return false;
}

int unmount_drive(const std::string& name, const std::string& drive_id, const std::string& folder,
                  UnmountChoice choice) {
    const pid_t engine = running_engine(drive_id);
    if (engine <= 0) {
        if (!is_mount_point(folder)) {
            std::cerr << "The drive " << name << " is not mounted." << std::endl;
            return 1;
        }
        // A folder left mounted without its engine.
        return kvfs_mount::unmount_folder(folder);
    }
    // The path in the engine's own status wins over the caller's folder, which serves only when
    // there is no status or its path is empty.
    std::string mount_path = folder;
    if (const auto status = kvfs_status::read(drive_id); status && !status->mount_path.empty())
        mount_path = status->mount_path;
    // This check comes before any signal, so a refused unmount leaves the engine running
    // undisturbed.
    if (!choice.lazy) {
        const auto held = kvfs_status::holders(mount_path);
        if (!held.empty()) {
            std::cerr << "The folder " << mount_path << " is busy: " << kvfs_status::holder_text(held)
                      << (held.size() == 1 ? " uses it" : " use it") << ".\n"
                      << "Leave the folder or close them, or run: kvfs --unmount " << drive_id
                      << " --lazy (the folder goes at once; the engine ends once they have left it)." << std::endl;
            return 1;
        }
    }
    // The temporary stream is closed at the end of this statement, so the file is written before
    // the signal goes out. Keep this order.
    if (choice.now) std::ofstream(kvfs_status::now_file(drive_id)) << "now\n";
    if (::kill(engine, SIGTERM) != 0) {
        std::cerr << "The engine of the drive (process " << engine << ") cannot be stopped." << std::endl;
        return 1;
    }
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    bool progress_shown = false;
    // No real count is -1, so the first one reported is always taken as a change.
    int last_waiting = -1;
    auto last_progress = std::chrono::steady_clock::now();
    auto end_progress = [&] {
        if (progress_shown) std::cerr << "\r\033[K" << std::flush;
        progress_shown = false;
    };
    // Signal 0 delivers nothing and only tests whether the process still exists.
    while (::kill(engine, 0) == 0) {
        // A lazy unmount succeeds as soon as the folder is detached, even though the engine may
        // still be running.
        if (choice.lazy && !is_mount_point(mount_path)) {
            end_progress();
            std::cout << "The folder " << mount_path
                      << " is detached; the drive's engine ends once no program uses it any more." << std::endl;
            return 0;
        }
        const auto status = kvfs_status::read(drive_id);
        // An engine storing its changes bounds that wait itself.
        if (status && status->storing) last_progress = std::chrono::steady_clock::now();
        // The line is redrawn only when the count changes: readings of 3, 3, 2 draw it twice. When
        // stderr is not a terminal nothing is drawn, which keeps the escape codes out of
        // redirected output.
        if (status && status->storing && status->waiting != last_waiting) {
            last_waiting = status->waiting;
            if (terminal && status->waiting > 0) {
                std::cerr << "\r\033[KStoring " << status->waiting
                          << (status->waiting == 1 ? " change" : " changes") << " before unmounting..." << std::flush;
                progress_shown = true;
            }
        }
        // Giving up only reports failure; the engine has had its SIGTERM and may still end later.
        if (std::chrono::steady_clock::now() - last_progress > 60s) {
            end_progress();
            std::cerr << "The engine of the drive (process " << engine << ") has not stopped yet." << std::endl;
            return 1;
        }
        std::this_thread::sleep_for(100ms);
    }
    end_progress();
    // The status is read again after the engine has gone, to report changes it left unstored. The
    // unmount still counts as a success.
    if (const auto status = kvfs_status::read(drive_id); status && status->waiting > 0) {
        std::cout << status->waiting << (status->waiting == 1 ? " change waits" : " changes wait")
                  << " for the next mount of " << name << "." << std::endl;
    }
    return 0;
}

int show_status(const nlohmann::json& records, const std::string& drive, const std::string& favorites) {
    bool found = false;
    for (const nlohmann::json& record : records) {
        if (!record.is_object()) continue;
        const std::string name = text_of(record, "name");
        const std::string id = text_of(record, "id");
        // An id is required because the status and the pid file are both found by it. An empty
        // drive selects every record with an id; otherwise each record matching by name or id is
        // printed, not just one.
        if (id.empty() || (!drive.empty() && drive != name && drive != id)) continue;
        found = true;
        std::cout << kvfs_status::describe(name, id, kvfs_status::read(id), running_engine(id) > 0);
    }
    // Without a drive argument, an empty list is no error: nothing is printed and the result is 0.
    if (!found && !drive.empty()) {
        std::cerr << "Cannot find the drive named: " << drive << " in " << favorites << std::endl;
        return 1;
    }
    std::cout.flush();
    return 0;
}

} // namespace kvfs_commands

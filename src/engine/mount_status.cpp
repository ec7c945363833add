// The status file of a mounted drive, its summary lines, the engine's writer
// of both and the scan for the processes that hold a folder (see
// mount_status.h). The writer runs on the mount's guard thread only.
#include "engine/mount_status.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cache/files_db.h"
#include "core/answers.h"
#include "core/logging.h"
#include "engine/kvfs.h"
#include "engine/repo.h"
#include "engine/ruredevi.h"
#include "engine/support_paths.h"
#include "platform/clock/clock.h"

namespace kvfs_status {

namespace {

bool inside(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

std::string link_target(const std::string& link) {
    char buffer[4096];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool process_holds(const std::string& proc, const std::string& folder) {
    for (const char* link : {"cwd", "root"}) {
        if (inside(link_target(proc + "/" + link), folder)) return true;
    }
    DIR* fds = ::opendir((proc + "/fd").c_str());
    if (fds == nullptr) return false;
    bool held = false;
    while (struct dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        if (inside(link_target(proc + "/fd/" + entry->d_name), folder)) {
            held = true;
            break;
        }
    }
    ::closedir(fds);
    return held;
}

std::string plural(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

std::string status_file(const std::string& drive_id) {
    return orbisk::paths::support_folder() + "/kvfs-" + drive_id + ".status";
}

std::string now_file(const std::string& drive_id) { return orbisk::paths::support_folder() + "/kvfs-" + drive_id + ".now"; }

namespace {

// The status with the waiting and held-back changes of `rows`, or of a look
// through every row of the drive.
DriveStatus collect_with(KvFS& engine, const DriveStatus* rows) {
    DriveStatus status;
    status.pid = static_cast<long>(::getpid());
    status.mount_path = engine.options.count("mountPath") ? engine.options.at("mountPath") : std::string();
    if (rows != nullptr) {
        status.waiting = rows->waiting;
        status.names = rows->names;
        status.refused = rows->refused;
    } else if (FilesDB* db = engine.get_filesdb()) {
        std::vector<std::string> waiting;
        db->pending_work(&status.refused, &waiting);
        status.waiting = static_cast<int>(waiting.size());
        for (std::size_t i = 0; i < waiting.size() && i < kNamesShown; ++i) status.names.push_back(waiting[i]);
        if (status.refused.size() > kNamesShown) status.refused.resize(kNamesShown);
    }
    const std::string said = Ruredevi::last_status_failure(engine.options["id"]);
    if (Repo* repo = engine.get_repo()) {
        status.failure = repo->failure_report();
        // A listing that could not reach the store is over once the drive's
        // status moved on from the outage (the queue heard from the store
        // since), though no listing has been made again.
        if (repo->store_unreachable() && said.rfind("Cannot reach ", 0) != 0) status.failure.clear();
    }
    // A change the store keeps failing ("Could not store ...") or an outage
    // the queue met is said in the drive's status lines.
    if (status.failure.empty() && status.waiting > 0) status.failure = said;
    return status;
}

} // namespace

DriveStatus collect(KvFS& engine) { return collect_with(engine, nullptr); }

bool write(const std::string& drive_id, const DriveStatus& status, std::string* last_written) {
    const nlohmann::json j{{"pid", status.pid},         {"mounted", status.mounted}, {"readOnly", status.read_only},
                           {"storing", status.storing}, {"mountPath", status.mount_path},
                           {"waiting", status.waiting}, {"names", status.names},     {"refused", status.refused},
                           {"failure", status.failure}};
    const std::string text = j.dump() + "\n";
    const std::string path = status_file(drive_id);
    // An idle drive's status stays the same: the file is left as it is then,
    // unless it went.
    if (last_written != nullptr && *last_written == text && ::access(path.c_str(), F_OK) == 0) return true;
    // A full disk shows only when the buffered text is written out at the
    // close: an unchecked close would put an empty file in place of the last
    // good one, which reads as "not mounted" (and, being the text last
    // written, would never be mended).
    const std::string temporary = path + ".tmp";
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    out.close();
    if (!out || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    if (last_written != nullptr) *last_written = text;
    return true;
}

std::optional<DriveStatus> read(const std::string& drive_id) {
    std::ifstream in(status_file(drive_id));
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    DriveStatus status;
    try {
        status.pid = j.value("pid", 0L);
        status.mounted = j.value("mounted", false);
        status.read_only = j.value("readOnly", false);
        status.storing = j.value("storing", false);
        status.mount_path = j.value("mountPath", std::string());
        status.waiting = j.value("waiting", 0);
        status.names = j.value("names", std::vector<std::string>());
        status.refused = j.value("refused", std::vector<std::string>());
        status.failure = j.value("failure", std::string());
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return status;
}

std::string summary(const DriveStatus& status) {
    if (status.up_to_date()) return "Up to date";
    std::string text;
    if (status.waiting > 0) text = plural(status.waiting, "change waits", "changes wait") + " for the store";
    if (!status.refused.empty()) {
        if (!text.empty()) text += "; ";
        text += plural(static_cast<int>(status.refused.size()), "change was", "changes were") + " not stored";
    }
    if (!status.failure.empty()) {
        if (!text.empty()) text += "; ";
        text += status.failure;
    }
    return text;
}

std::string describe(const std::string& name, const std::string& id, const std::optional<DriveStatus>& status,
                     bool running) {
    std::string text = name + " (" + id + "): ";
    if (!status || !running || !status->mounted) {
        text += "not mounted\n";
        if (status && status->waiting > 0)
            text += "  " + plural(status->waiting, "change waits", "changes wait") + " for the next mount\n";
        return text;
    }
    text += "mounted at " + status->mount_path + (status->read_only ? " (read-only, from the cache)" : "") + "\n";
    if (status->up_to_date()) return text + "  Up to date\n";
    if (status->waiting > 0) {
        text += "  " + plural(status->waiting, "change waits", "changes wait") + " for the store";
        if (status->waiting <= static_cast<int>(kNamesShown)) {
            text += ":";
            for (std::size_t i = 0; i < status->names.size(); ++i) text += (i ? ", " : " ") + status->names[i];
        }
        text += "\n";
    }
    for (const std::string& refused : status->refused) text += "  " + refused + " - not stored\n";
    if (!status->failure.empty()) text += "  Last failure: " + status->failure + "\n";
    return text;
}

Writer::Writer(KvFS& engine, bool read_only)
    : engine_(engine), id_(engine.options["id"]), read_only_(read_only) {}

void Writer::publish(bool mounted, bool storing) {
    // Every new change to store wakes the write-back queue, whose pass count
    // then moves; read before the look, so that one during it brings another.
    FilesDB* db = engine_.get_filesdb();
    const std::uint64_t passes = db != nullptr ? db->worker_passes() : 0;
    const auto now = orbisk::clock().now();
    // The last status, written as the drive ends, always looks.
    const bool quiet = mounted && looked_ && looked_->waiting == 0 && looked_->refused.empty() &&
                       passes == looked_passes_ && now - looked_at_ < kRescanQuiet;
    DriveStatus status = collect_with(engine_, quiet ? &*looked_ : nullptr);
    if (!quiet) {
        looked_ = status;
        looked_passes_ = passes;
        looked_at_ = now;
    }
    status.mounted = mounted;
    status.storing = storing;
    status.read_only = read_only_;
    publish(status);
}

void Writer::store_pending() {
    using namespace std::chrono_literals;
    int last_waiting = -1;
    auto last_progress = orbisk::clock().now();
    for (;;) {
        const DriveStatus now = collect(false, true);
        if (::access(now_file(id_).c_str(), F_OK) == 0) {
            KVLOG("info") << "unmounted with " << now.waiting << " changes left for the next mount";
            break;
        }
        if (engine_answers::stop_signal_pending()) {
            // Asked again to stop while storing: what waits is left.
            KVLOG("info") << "stopped again with " << now.waiting << " changes left for the next mount";
            break;
        }
        if (now.waiting == 0 || read_only_) break;
        // Whole lines: the drive's own status sentences come in between.
        if (show_progress && now.waiting != last_waiting)
            std::cerr << "Storing " << now.waiting << (now.waiting == 1 ? " change" : " changes")
                      << " before unmounting (Ctrl-C again leaves them for the next mount)" << std::endl;
        if (now.waiting != last_waiting) {
            last_waiting = now.waiting;
            last_progress = orbisk::clock().now();
        } else if (orbisk::clock().now() - last_progress > 60s) {
            KVLOG("info") << "no progress storing " << now.waiting << " changes: left for the next mount";
            break;
        }
        publish(now);
        orbisk::clock().sleep_for(250ms);
    }
    ::unlink(now_file(id_).c_str());
}

DriveStatus Writer::collect(bool mounted, bool storing) {
    DriveStatus status = kvfs_status::collect(engine_);
    status.mounted = mounted;
    status.storing = storing;
    status.read_only = read_only_;
    return status;
}

void Writer::publish(const DriveStatus& status) {
    if (!write(id_, status, &last_written_)) KVLOG("http") << "cannot write the status file of " << id_;
    const std::string line = summary(status);
    if (line != last_summary_) {
        KVLOG("info") << id_ << ": " << line;
        last_summary_ = line;
    }
}

std::vector<Holder> holders(const std::string& folder) {
    std::vector<Holder> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    const pid_t self = ::getpid();
    while (struct dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        if (!process_holds(dir, folder)) continue;
        std::ifstream comm(dir + "/comm");
        Holder holder;
        holder.pid = static_cast<pid_t>(pid);
        std::getline(comm, holder.command);
        found.push_back(holder);
    }
    ::closedir(proc);
    return found;
}

std::string holder_text(const std::vector<Holder>& holders) {
    std::string text;
    for (const Holder& h : holders) {
        if (!text.empty()) text += ", ";
        text += (h.command.empty() ? std::string("a program") : h.command) + " (process " + std::to_string(h.pid) + ")";
    }
    return text;
}

} // namespace kvfs_status

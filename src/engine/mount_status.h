// What other kvfs commands know of a drive mounted with `kvfs --mount`: a
// small JSON file in the support folder (kvfs-<id>.status) that the engine
// checks about once a second, rewriting it when the state changed, and
// writes once more as it ends, read by
// `kvfs --status` and by `kvfs --unmount` for its progress line; the request
// to stop without storing the changes that wait (the file kvfs-<id>.now);
// and the processes that hold a folder, named when an unmount would block.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

class KvFS;

namespace kvfs_status {

// At most this many names of waiting changes are kept and shown.
inline constexpr std::size_t kNamesShown = 5;

struct DriveStatus {
    long pid = 0;
    bool mounted = false;
    bool read_only = false;
    bool storing = false; // unmounted, storing the changes that wait before it ends
    std::string mount_path;
    int waiting = 0;
    std::vector<std::string> names;   // of the waiting changes, at most kNamesShown
    std::vector<std::string> refused; // changes the store refused
    std::string failure;              // the last listing's failure, "" when listings work
    bool up_to_date() const { return waiting == 0 && refused.empty() && failure.empty(); }
};

std::string status_file(const std::string& drive_id);
std::string now_file(const std::string& drive_id);

// The engine's state now.
DriveStatus collect(KvFS& engine);
// Writes the file (replacing it whole); false when it cannot be written.
// With `last_written` (the text this writer wrote last, kept there), a file
// that is still there with the same text is left alone.
bool write(const std::string& drive_id, const DriveStatus& status, std::string* last_written = nullptr);
std::optional<DriveStatus> read(const std::string& drive_id);

// The one-line summary of the state ("Up to date", "3 changes wait", ...);
// written to the log when it changes.
std::string summary(const DriveStatus& status);

// The `kvfs --status` lines of one drive; `running` says whether its engine
// still runs (a file left by a killed engine is not a mount).
std::string describe(const std::string& name, const std::string& id, const std::optional<DriveStatus>& status,
                     bool running);

// The engine's side: keeps the drive's status file (publish, about once a
// second while mounted) and writes the summary to the log when it changes;
// at the unmount, store_pending waits until the changes that wait are
// stored, unless asked to leave them (the file `kvfs --unmount --now`
// leaves, or a second stop signal) or they make no progress for a minute.
class Writer {
public:
    Writer(KvFS& engine, bool read_only);
    // At each tick while mounted: a drive whose last look found every
    // change stored is looked through again only once its write-back queue
    // worked since, or after kRescanQuiet; an idle drive of many rows then
    // costs no look through all of them (under the rows' lock) every second.
    void publish(bool mounted, bool storing);
    void store_pending();
    // In the foreground on a terminal the storing at the end shows a line.
    bool show_progress = false;

private:
    DriveStatus collect(bool mounted, bool storing);
    void publish(const DriveStatus& status);

    KvFS& engine_;
    const std::string id_;
    const bool read_only_;
    std::string last_summary_;
    std::string last_written_; // the status file's text as last written
    // The last look through the rows, and the queue's passes and the time
    // before it.
    std::optional<DriveStatus> looked_;
    std::uint64_t looked_passes_ = 0;
    std::chrono::steady_clock::time_point looked_at_{};
};

// The longest a drive with nothing waiting goes without a look through its rows.
inline constexpr std::chrono::seconds kRescanQuiet{10};

struct Holder {
    pid_t pid = 0;
    std::string command;
};
// The processes (of this user, other than this one) whose working folder,
// root or an open file lies in the folder.
std::vector<Holder> holders(const std::string& folder);
// "bash (process 123), less (process 456)".
std::string holder_text(const std::vector<Holder>& holders);

} // namespace kvfs_status

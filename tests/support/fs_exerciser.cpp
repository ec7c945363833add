// The random file-system exerciser: the operations, the copy in memory they
// are checked against (files apart from their names, as a disk keeps them,
// so a descriptor follows its file across renames and unlinks), and the
// report of the first difference.
#include "support/fs_exerciser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>

namespace orbisk_test {

namespace {

// A file as the disk keeps it, whatever names it has.
struct File {
    // A hole is held as plain NUL bytes, because that is how a read of it comes back; the model
    // keeps no other trace of where a file is sparse.
    std::string bytes;
    std::optional<bool> exec;     // the owner's x bit, once known
    std::optional<time_t> mtime;  // set by utimensat, with no change since
    bool dirty = false;           // changed since its last fsync
};

// One descriptor the run holds open. `file` is the model's id and not a name, which is what lets
// checks go on through it after its file is renamed or unlinked. The three flags repeat the open
// mode, so an operation can pick a descriptor that allows it without asking the kernel.
struct Descriptor {
    int fd = -1;
    int file = 0;
    bool readable = false, writable = false, append = false;
    std::string how;  // "#n", for the log
};

// Each value has its case in step(). How often one comes up depends on how many times the
// constructor puts it into ops_.
enum class Op {
    Open, Close, Write, Append, Read, Ftruncate, Truncate, Fstat, Stat, ReadWhole, Fsync, List, Through,
    RenameOver, RenameAway, Create, UnlinkOpen, Mmap, Names, Chmod, Utimes,
};

// One word in two Unicode spellings: composed (NFC) and decomposed (NFD).
const std::string kNfc = "caf\xc3\xa9";
// The two spellings are different keys in the model. A file system that folds one into the other
// shows up as an O_EXCL open that fails, or as a name both missing and not expected in list().
const std::string kNfd = "cafe\xcc\x81";
// 255 bytes, the longest name; 256, one too long; 254 bytes of two- and
// three-byte characters.
const std::string kLongest = std::string(251, 'l') + ".txt";
const std::string kTooLong = std::string(252, 'l') + ".txt";
// 84 characters of 3 bytes and one of 2 make 252 + 2 = 254 bytes but only 85 characters, so a
// limit counted in the wrong unit behaves differently here than for the ASCII name of 255.
std::string wideName() {
    std::string s;
    for (int i = 0; i < 84; ++i) s += "\xe2\x82\xac";  // the euro sign
    return s + "\xc3\xa9";
}

// 2050-01-01 00:00:00 UTC, past the 32-bit time limit.
constexpr time_t k2050 = 2'524'608'000;

// Does each random operation on the real folder and on the model, and compares the two. A change
// to a file is logged first, then made by the system call, and enters the model only once the call
// succeeded. names_ leads from a name to a file id, files_ from the id to its contents, and open_
// holds descriptors by the same id; a file stays in files_ as long as a name or a descriptor
// refers to it.
class Exerciser {
public:
    // The files of the options must already be in the folder with these bytes: nothing here writes
    // them, and the first check that reads one compares it with this copy.
    explicit Exerciser(const ExerciserOptions& o) : opt_(o), rng_(o.seed) {
        for (auto& [name, bytes] : o.files) {
            pool_.push_back(name);
            const int id = newFile(bytes);
            bind(name, id);
            boundAt_[name] = -2;  // on the store before the run
        }
        // A pick from ops_ is uniform, so an entry given twice is twice as likely. Of the 15 base
        // entries Write and Read have two each; with only the rename kind added there are 18, and
        // a Write comes up 2 times in 18.
        static const Op base[] = {Op::Open, Op::Close,     Op::Write,    Op::Write, Op::Append, Op::Read,
                                  Op::Read, Op::Ftruncate, Op::Truncate, Op::Fstat, Op::Stat,   Op::ReadWhole,
                                  Op::Fsync, Op::List,     Op::Through};
        ops_.assign(std::begin(base), std::end(base));
        auto add = [&](unsigned kind, std::initializer_list<Op> ops) {
            if (opt_.kinds & kind) ops_.insert(ops_.end(), ops);
        };
        add(kFsxRename, {Op::RenameOver, Op::RenameAway, Op::Create});
        // The kinds that take names away add Create as well, so a run that has unlinked its last
        // file can go on.
        add(kFsxUnlinkOpen, {Op::UnlinkOpen, Op::UnlinkOpen, Op::Create});
        add(kFsxMmap, {Op::Mmap, Op::Mmap});
        add(kFsxLongNames, {Op::Names, Op::Names, Op::Create});
        add(kFsxModes, {Op::Chmod, Op::Utimes});
        for (const char* n : {"n1", "n2", "n3", "n4"}) pool_.push_back(n);
        if (opt_.kinds & kFsxLongNames) pool_.insert(pool_.end(), {kNfc, kNfd, kLongest, wideName()});
        // Without Create a run that starts with no files has nothing to work on, and run() then
        // ends before its first operation.
        canCreate_ = std::find(ops_.begin(), ops_.end(), Op::Create) != ops_.end();
    }

    // Runs until the operations are done, the kill is due or a check fails. It stops at the first
    // failure because the model no longer describes the folder after it, so later differences
    // would mean nothing.
    ExerciserResult run() {
        ExerciserResult result;
        for (op_ = 0; op_ < opt_.operations && (!names_.empty() || canCreate_); ++op_) {
            // The kill comes before operation killAt, so that operation is not done: with killAt 5
            // the operations 0 to 4 have run.
            if (opt_.kill && op_ == opt_.killAt) {
                log_.push_back("kill");
                result.killedAt = op_;
                break;
            }
            std::string failed = step();
            // An operation may change a file several times, but its contents are recorded as they
            // stand at the end. A file forgotten meanwhile is skipped, since recordVersion would
            // bring it back through files_[id] as an empty one.
            for (int id : touched_)
                if (files_.count(id)) recordVersion(id);
            touched_.clear();
            if (!failed.empty()) {
                result.ok = false;
                result.failedAt = op_;
                std::ostringstream s;
                s << "seed " << opt_.seed << ", operation " << op_ << " (" << (log_.empty() ? "" : log_.back())
                  << "): " << failed << "\n  the operations before it:";
                // The last entry is already in the heading, so at most the 8 before it are listed.
                // With 20 entries k runs from 11 to 18, and entry 19 is the heading's.
                for (std::size_t k = log_.size() > 9 ? log_.size() - 9 : 0; k + 1 < log_.size(); ++k)
                    s << "\n    " << log_[k];
                result.failure = s.str();
                break;
            }
        }
        if (result.killedAt >= 0) {
            // What the store may hold is what was true when it was killed:
            // a file open then may be stored as it was at that moment.
            for (auto& [name, id] : names_) recordVersion(id);
            // This has to come before the descriptors are closed and open_ is cleared: a file
            // still open at the kill is not promised as settled, and afterwards nothing would tell
            // which ones were.
            fillStoreModel(result);
            opt_.kill();
            // Closed without closeOne, as what a close returns after the kill says nothing about
            // the run and the model must stay as it was.
            for (auto& d : open_) ::close(d.fd);
            open_.clear();
        }
        // Every descriptor is closed, the failed run's too; a close that
        // fails is a failure of its own when none came before.
        while (!open_.empty()) {
            // closeOne takes the entry out of open_ even when the close fails, so this loop ends
            // in any case. Going from the back keeps the erase cheap and the order the same for a
            // seed.
            std::string failed = closeOne(open_.size() - 1);
            if (!failed.empty() && result.ok) {
                result.ok = false;
                result.failedAt = opt_.operations;
                result.failure = "seed " + std::to_string(opt_.seed) + ", final " + log_.back() + ": " + failed;
            }
        }
        // Without a kill the model is taken after the closes, so no file is held back from
        // `settled` for being open.
        if (result.killedAt < 0) fillStoreModel(result);
        // Expected is the model's last state whether or not it was synced, which is more than
        // `settled` promises after a kill.
        for (auto& [name, id] : names_) result.expected[name] = files_[id].bytes;
        result.log = log_;
        return result;
    }

private:
    // A number from 0 to n - 1. n must be at least 1: with 0 the bound n - 1 wraps to the largest
    // unsigned value. Every random choice goes through here, so one more or one fewer call changes
    // the rest of the run for the same seed.
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
    bool chance(unsigned percent) { return pick(100) < percent; }
    std::string path(const std::string& name) const { return (opt_.folder / name).string(); }
    static std::string sys(const std::string& what) { return what + " failed: " + std::strerror(errno); }
    // Names in the log: the long ones shortened to their start and length.
    // Other names than ASCII ones get their length, which tells the NFC
    // spelling (5 bytes) from the NFD one (6 bytes).
    static std::string shown(const std::string& name) {
        const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
        if (name.size() <= 24) return ascii ? name : name + " (" + std::to_string(name.size()) + " bytes)";
        return name.substr(0, 12) + "...(" + std::to_string(name.size()) + " bytes)";
    }

    // Only letters are written, never a NUL, so a NUL byte in a file can only come from a hole, a
    // growing truncate, the files given at the start or a loss of data. first_difference counts
    // NUL bytes for this reason.
    std::string bytes(std::size_t n) {
        std::string out(n, '\0');
        for (auto& c : out) c = static_cast<char>('a' + pick(26));
        return out;
    }

    // -- the model ----------------------------------------------------------

    int newFile(const std::string& bytes) {
        // Ids are never used again, so versions_ and everBound_ still tell a removed file from a
        // later one of the same name.
        const int id = nextFile_++;
        files_[id].bytes = bytes;
        recordVersion(id);
        return id;
    }
    // Points `name` at a file, in place of the one it named. The operation number is kept so that
    // fillStoreModel can tell whether a folder fsync came later; rebinding a settled name makes it
    // unsettled until the next one.
    void bind(const std::string& name, int id) {
        names_[name] = id;
        boundAt_[name] = op_;
        everBound_[name].insert(id);
    }
    // For a name that goes with nothing in its place. A rename can't use it: between the old name
    // and the new one the moved file has no name, and without a descriptor forgetIfUnused would
    // drop it.
    void unbind(const std::string& name) {
        const int id = names_.at(name);
        names_.erase(name);
        unboundAt_[name] = op_;
        forgetIfUnused(id);
    }
    // A file with neither a name nor a descriptor is gone, as on a disk.
    void forgetIfUnused(int id) {
        for (auto& [n, f] : names_)
            if (f == id) return;
        for (auto& d : open_)
            if (d.file == id) return;
        // Remembered past the file's end, because the store may hold a half-written state of it
        // under one of its former names.
        if (files_[id].dirty) goneDirty_.insert(id);
        files_.erase(id);
    }
    // Only a hash is kept for each state, so a long run doesn't hold every version in memory.
    // std::hash is sure to give equal values only within one execution of the program, so
    // check_after_kill must run in the process that made the result.
    void recordVersion(int id) { versions_[id].insert(std::hash<std::string>{}(files_[id].bytes)); }
    // Where the model's bytes are changed; callers go through here so that the file counts as
    // unsynced and gets a new version after the operation. The time set by utimensat is dropped,
    // since a write or a cut moves mtime to a value the model can't know.
    File& changed(int id) {
        touched_.insert(id);
        File& f = files_[id];
        f.dirty = true;
        f.mtime.reset();
        return f;
    }
    std::string nameOf(int id) const {
        for (auto& [n, f] : names_)
            if (f == id) return shown(n);
        return "(unlinked)";
    }
    std::string described(std::size_t i) const { return open_[i].how + " on " + nameOf(open_[i].file); }
    std::string pickName() {
        auto it = names_.begin();
        std::advance(it, pick(static_cast<unsigned>(names_.size())));
        return it->first;
    }
    // A name of the pool not in use, or "".
    std::string freshName() {
        // Names given at the start are in the pool too, so one that was renamed or unlinked can
        // come back as a new file.
        std::vector<std::string> free;
        for (auto& n : pool_)
            if (!names_.count(n)) free.push_back(n);
        return free.empty() ? std::string() : free[pick(static_cast<unsigned>(free.size()))];
    }

    // Sorts what the store may hold into what is certain and what is only possible. `settled` and
    // `gone` are promises; `versions` lists the states a name may have, and `unsynced` the names
    // for which even that list is not binding.
    void fillStoreModel(ExerciserResult& result) {
        for (auto& [name, id] : names_) {
            const File& f = files_[id];
            const bool open = std::any_of(open_.begin(), open_.end(), [&](auto& d) { return d.file == id; });
            // Three things settle a file: no change since its fsync, no open descriptor, and a
            // folder fsync after the name was bound. A name bound in operation 7 counts once a
            // folder fsync happens in operation 8 or later. dirSyncedAt_ starts at -1, so before
            // the first one no name bound during the run passes.
            if (!f.dirty && !open && boundAt_[name] < dirSyncedAt_) result.settled[name] = f.bytes;
            if (!f.dirty && !open && boundAt_[name] == -2) result.settled[name] = f.bytes;
        }
        // A removal is certain only after a folder fsync too, and a name taken into use again is
        // left out.
        for (auto& [name, at] : unboundAt_)
            if (!names_.count(name) && at < dirSyncedAt_) result.gone.insert(name);
        for (auto& [name, ids] : everBound_) {
            for (int id : ids) {
                result.versions[name].insert(versions_[id].begin(), versions_[id].end());
                // One unsynced file among those a name ever had is enough, as the store may still
                // hold that earlier file under the name.
                if (goneDirty_.count(id) || (files_.count(id) && files_[id].dirty)) result.unsynced.insert(name);
            }
        }
    }

    // -- descriptors --------------------------------------------------------

    // A descriptor on `name` that can `want` ("r", "w" or "a"), opened when
    // there is none; its index, or the failure in *failed.
    std::optional<std::size_t> descriptorFor(const std::string& name, char want, std::string* failed) {
        const int id = names_.at(name);
        std::vector<std::size_t> fit;
        for (std::size_t i = 0; i < open_.size(); ++i) {
            const Descriptor& d = open_[i];
            if (d.file != id) continue;
            // Descriptors with O_APPEND are left out for 'w': on Linux pwrite on one appends and
            // ignores the offset, and the model would put the bytes in the wrong place.
            if ((want == 'r' && d.readable) || (want == 'w' && d.writable && !d.append) || (want == 'a' && d.append))
                fit.push_back(i);
        }
        // An open descriptor is used again where one fits, so writes and reads often go through
        // descriptors that were open across other changes to the file.
        if (!fit.empty()) return fit[pick(static_cast<unsigned>(fit.size()))];
        *failed = makeRoom();
        // makeRoom may close any descriptor and shift the indexes, so the new one is found as the
        // last entry and not by an index from before.
        if (!failed->empty()) return std::nullopt;
        int flags = want == 'r' ? (chance(50) ? O_RDONLY : O_RDWR) : want == 'w' ? (chance(50) ? O_WRONLY : O_RDWR)
                                                                                 : O_WRONLY | O_APPEND;
        *failed = openOne(name, flags);
        if (!failed->empty()) return std::nullopt;
        return open_.size() - 1;
    }

    // Closes a descriptor when as many as allowed are open.
    std::string makeRoom() {
        // Needs maxDescriptors to be at least 1, as there must be something to pick from. The
        // limit covers open_ alone: checkWhole, mapped and the folder's fsync open one of their
        // own on top.
        if (static_cast<int>(open_.size()) < opt_.maxDescriptors) return {};
        return closeOne(pick(static_cast<unsigned>(open_.size())));
    }

    // Opens `name`; with O_CREAT (and O_EXCL) it becomes a new empty file.
    std::string openOne(const std::string& name, int flags) {
        // Without O_CREAT the name must already be bound, or names_.at throws. Callers that create
        // pass O_EXCL too, so a file the model doesn't know of makes the open fail instead of
        // being taken over.
        Descriptor d;
        int mode = flags & O_ACCMODE;
        d.readable = mode != O_WRONLY;
        d.writable = mode != O_RDONLY;
        d.append = flags & O_APPEND;
        // Logged before the call, so a failed open is the last entry and becomes the heading of
        // the failure.
        log_.push_back("open(" + shown(name) + ", " +
                       (mode == O_RDONLY ? "O_RDONLY" : mode == O_WRONLY ? "O_WRONLY" : "O_RDWR") +
                       (flags & O_APPEND ? "|O_APPEND" : "") + (flags & O_TRUNC ? "|O_TRUNC" : "") +
                       (flags & O_CREAT ? "|O_CREAT|O_EXCL" : "") + ") as #" + std::to_string(next_));
        d.fd = ::open(path(name).c_str(), flags | O_CLOEXEC, 0644);
        if (d.fd < 0) return sys("open");
        if (flags & O_CREAT) {
            // A new empty file is not dirty: it has no bytes to lose, so once it is closed a
            // folder fsync is enough to settle it. Its first write makes it dirty.
            bind(name, newFile(""));
            // Created 0644: no x bit, checked when modes are exercised.
            if (opt_.kinds & kFsxModes) files_[names_[name]].exec = false;
        }
        d.file = names_.at(name);
        // O_TRUNC cuts the file for every descriptor on it. They share the model's one File, so
        // clearing it here is enough.
        if (flags & O_TRUNC) changed(d.file).bytes.clear();
        d.how = "#" + std::to_string(next_++);
        open_.push_back(d);
        return {};
    }

    std::string closeOne(std::size_t i) {
        // A copy, because the erase below moves the entries behind it. The entry goes before
        // forgetIfUnused runs, which would otherwise still find this descriptor holding the file.
        Descriptor d = open_[i];
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
        log_.push_back("close(" + d.how + " on " + nameOf(d.file) + ")");
        const int rc = ::close(d.fd);
        // Kept across the model's work, which may change errno before sys() reads it.
        const int err = errno;
        // Recorded before the file may be forgotten; afterwards files_[id] would make a new empty
        // entry.
        recordVersion(d.file);
        forgetIfUnused(d.file);
        errno = err;
        return rc != 0 ? sys("close") : std::string();
    }

    // -- checks ---------------------------------------------------------------

    std::string checkSize(std::size_t i) {
        // Asks through the descriptor and not the path, so it works for unlinked files and shows
        // whether a descriptor sees a size that another one changed.
        struct stat st{};
        if (::fstat(open_[i].fd, &st) != 0) return sys("fstat");
        const std::size_t want = files_[open_[i].file].bytes.size();
        if (static_cast<std::size_t>(st.st_size) != want)
            return "fstat size " + std::to_string(st.st_size) + ", expected " + std::to_string(want);
        return {};
    }

    // The whole file through `fd` from offset 0; "" when it holds `want`.
    static std::string checkContent(int fd, const std::string& want, const std::string& what) {
        // pread leaves the descriptor's own offset alone. A short read only leads to another call:
        // a file of 100,000 bytes takes at least 65,536 + 34,464 and a last read of 0 that marks
        // the end, so bytes past the expected size are found too.
        std::string got;
        char buf[65'536];
        for (;;) {
            ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(got.size()));
            if (n < 0) return sys(what + " pread");
            if (n == 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        const std::string diff = first_difference(want, got);
        return diff.empty() ? diff : what + ": " + diff;
    }

    // The whole file at `name` through a descriptor of its own.
    std::string checkWhole(const std::string& name) {
        // A fresh descriptor shows what a program opening the file now would see, which may differ
        // from what the older descriptors show. It is not in open_ and is closed here, also when
        // the content differs.
        int fd = ::open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return sys("open " + shown(name));
        std::string failed = checkContent(fd, files_[names_.at(name)].bytes, "read whole " + shown(name));
        if (::close(fd) != 0 && failed.empty()) failed = sys("close");
        return failed;
    }

    std::string checkStat(const std::string& name) {
        struct stat st{};
        if (::stat(path(name).c_str(), &st) != 0) return sys("stat " + shown(name));
        // The x bit and mtime are compared only when the model knows them: exec from a chmod or a
        // create with modes exercised, mtime from a utimensat with no change after it.
        const File& f = files_[names_.at(name)];
        if (static_cast<std::size_t>(st.st_size) != f.bytes.size())
            return "size " + std::to_string(st.st_size) + ", expected " + std::to_string(f.bytes.size());
        // The message gives the mode in decimal: 0644 reads as 420 and 0755 as 493.
        if (f.exec && ((st.st_mode & S_IXUSR) != 0) != *f.exec)
            return "mode " + std::to_string(st.st_mode & 07777) + (*f.exec ? ", expected +x" : ", expected -x");
        if (f.mtime && st.st_mtim.tv_sec != *f.mtime)
            return "mtime " + std::to_string(st.st_mtim.tv_sec) + ", expected " + std::to_string(*f.mtime);
        return {};
    }

    std::string checkGone(const std::string& name) {
        struct stat st{};
        // lstat looks at the name itself and doesn't follow a link, and only ENOENT counts as
        // gone; another error is reported as a failure.
        if (::lstat(path(name).c_str(), &st) == 0) return shown(name) + " is still there";
        if (errno != ENOENT) return sys("stat of the old name " + shown(name));
        return {};
    }

    // -- operations -----------------------------------------------------------

    std::string step() {
        Op op = ops_[pick(static_cast<unsigned>(ops_.size()))];
        // The other operations pick a name or a descriptor, and pickName needs at least one name.
        // With no names in use the pool has free ones, so Create finds one.
        if (names_.empty()) op = Op::Create;
        switch (op) {
        case Op::Open: {  // a descriptor of any kind, O_TRUNC now and then
            static const int kinds[] = {O_RDONLY, O_RDWR, O_WRONLY, O_RDWR | O_APPEND, O_WRONLY | O_TRUNC,
                                        O_RDWR | O_TRUNC};
            const std::string name = pickName();
            // At the limit this operation is a close instead of an open, which keeps descriptors
            // turning over in a long run.
            if (static_cast<int>(open_.size()) >= opt_.maxDescriptors)
                return closeOne(pick(static_cast<unsigned>(open_.size())));
            return openOne(name, kinds[pick(6)]);
        }
        case Op::Close:
            if (open_.empty()) return {};
            return closeOne(pick(static_cast<unsigned>(open_.size())));
        case Op::Write: {  // a write anywhere, past the end leaves a hole
            std::string failed;
            auto i = descriptorFor(pickName(), 'w', &failed);
            return i ? writeAt(*i, 32'768) : failed;
        }
        case Op::Append: {
            std::string failed;
            auto i = descriptorFor(pickName(), 'a', &failed);
            if (!i) return failed;
            std::string& model = files_[open_[*i].file].bytes;
            // A full file is left as it is. Otherwise the length is 1 to the smaller of 8,192 and
            // the room left, so with 10 bytes of room it is 1 to 10 and maxSize is never passed.
            if (model.size() >= opt_.maxSize) return {};
            std::string data = bytes(1 + pick(std::min<unsigned>(8'192, static_cast<unsigned>(opt_.maxSize - model.size()))));
            log_.push_back("append(" + described(*i) + ", " + std::to_string(data.size()) + ") to " +
                           std::to_string(model.size()) + " bytes");
            ssize_t n = ::write(open_[*i].fd, data.data(), data.size());
            if (n != static_cast<ssize_t>(data.size())) return n < 0 ? sys("write") : "write wrote " + std::to_string(n);
            changed(open_[*i].file).bytes += data;
            return checkSize(*i);
        }
        case Op::Read: {
            std::string failed;
            auto i = descriptorFor(pickName(), 'r', &failed);
            return i ? readAt(*i) : failed;
        }
        case Op::Ftruncate: {  // a cut through a descriptor, down or up
            std::string failed;
            auto i = descriptorFor(pickName(), 'w', &failed);
            if (!i) return failed;
            std::string& model = files_[open_[*i].file].bytes;
            std::size_t to = newSize(model.size());
            log_.push_back("ftruncate(" + described(*i) + ", " + std::to_string(to) + ") from " +
                           std::to_string(model.size()));
            if (::ftruncate(open_[*i].fd, static_cast<off_t>(to)) != 0) return sys("ftruncate");
            // Growing fills with NUL bytes, as ftruncate does, and shrinking drops the tail.
            changed(open_[*i].file).bytes.resize(to, '\0');
            return checkSize(*i);
        }
        case Op::Truncate: {  // a cut of the path
            const std::string name = pickName();
            const int id = names_[name];
            std::size_t to = newSize(files_[id].bytes.size());
            log_.push_back("truncate(" + shown(name) + ", " + std::to_string(to) + ") from " +
                           std::to_string(files_[id].bytes.size()));
            // The cut goes by path while descriptors on the file may be open. It has no check of
            // its own; a later read or stat finds a difference.
            if (::truncate(path(name).c_str(), static_cast<off_t>(to)) != 0) return sys("truncate");
            changed(id).bytes.resize(to, '\0');
            recordVersion(id);
            return {};
        }
        case Op::Fstat: {
            if (open_.empty()) return {};
            std::size_t i = pick(static_cast<unsigned>(open_.size()));
            log_.push_back("fstat(" + described(i) + ")");
            return checkSize(i);
        }
        case Op::Stat: {
            const std::string name = pickName();
            log_.push_back("stat(" + shown(name) + ")");
            return checkStat(name);
        }
        case Op::ReadWhole: {
            const std::string name = pickName();
            log_.push_back("read whole " + shown(name) + " of " + std::to_string(files_[names_[name]].bytes.size()) +
                           " bytes");
            return checkWhole(name);
        }
        case Op::Fsync: return fsyncOne();
        case Op::List: return list();
        case Op::Through: {  // any open descriptor, one on an unlinked file too
            if (open_.empty()) return {};
            std::size_t i = pick(static_cast<unsigned>(open_.size()));
            // A descriptor open for both writes half the time and reads otherwise. One that can't
            // read and isn't chosen for a write, such as a write-only one with O_APPEND, is left
            // with the size check.
            if (open_[i].writable && !open_[i].append && chance(50)) return writeAt(i, 4'096);
            if (open_[i].readable) return readAt(i);
            log_.push_back("fstat(" + described(i) + ")");
            return checkSize(i);
        }
        case Op::RenameOver: return renameOver();
        case Op::RenameAway: return renameAway();
        case Op::Create: {
            const std::string name = freshName();
            return name.empty() ? std::string() : create(name, chance(50));
        }
        case Op::UnlinkOpen: return unlinkOpen();
        case Op::Mmap: return mapped();
        case Op::Names: return names();
        case Op::Chmod: {
            const std::string name = pickName();
            File& f = files_[names_[name]];
            // Each chmod flips the bit. An unknown bit counts as unset, so the first chmod of a
            // file given at the start asks for 0755.
            const bool exec = !f.exec.value_or(false);
            log_.push_back(std::string("chmod(") + shown(name) + (exec ? ", 0755)" : ", 0644)"));
            if (::chmod(path(name).c_str(), exec ? 0755 : 0644) != 0) return sys("chmod");
            f.exec = exec;
            recordVersion(names_[name]);
            return checkStat(name);
        }
        case Op::Utimes: {
            const std::string name = pickName();
            // The random times run from 946,684,800 to 4,102,444,799, so more than half of them
            // are beyond 2,147,483,647, the largest signed 32-bit time. Nanoseconds are 0, and
            // checkStat compares whole seconds.
            const time_t t = chance(40) ? k2050 : 946'684'800 + static_cast<time_t>(pick(3'155'760'000u));
            log_.push_back("utimensat(" + shown(name) + ", " + std::to_string(t) + ")");
            const struct timespec times[2] = {{t, 0}, {t, 0}};
            if (::utimensat(AT_FDCWD, path(name).c_str(), times, 0) != 0) return sys("utimensat");
            files_[names_[name]].mtime = t;
            return checkStat(name);
        }
        }
        return {};
    }

    std::size_t newSize(std::size_t size) {
        // Six times in ten a size from 0 to the present one, both included; else up to 65,535
        // bytes more, held to maxSize.
        return chance(60) ? pick(static_cast<unsigned>(size + 1))
                          : std::min<std::size_t>(size + pick(65'536), opt_.maxSize);
    }

    // A write of up to `most` bytes anywhere through descriptor i; past the
    // end it leaves a hole.
    std::string writeAt(std::size_t i, unsigned most) {
        std::string& model = files_[open_[i].file].bytes;
        // Three times in ten the range reaches past the end. With 1,000 bytes in the file, a write
        // of 200 at 5,000 makes it 5,200 bytes, of which 1,000 to 4,999 are NUL.
        std::size_t end = model.size() + (chance(30) ? pick(65'536) : 0);
        // Held to maxSize - 1 so that at least one byte fits and the pick for the length below
        // gets 1 or more.
        std::size_t off = std::min<std::size_t>(pick(static_cast<unsigned>(end + 1)), opt_.maxSize - 1);
        std::string data = bytes(1 + pick(std::min<unsigned>(most, static_cast<unsigned>(opt_.maxSize - off))));
        log_.push_back("pwrite(" + described(i) + ", " + std::to_string(data.size()) + " at " + std::to_string(off) +
                       ") over " + std::to_string(model.size()) + " bytes");
        ssize_t n = ::pwrite(open_[i].fd, data.data(), data.size(), static_cast<off_t>(off));
        if (n != static_cast<ssize_t>(data.size())) return n < 0 ? sys("pwrite") : "pwrite wrote " + std::to_string(n);
        // The model grows first because replace needs an offset within the string; the resize also
        // makes the hole.
        if (model.size() < off + data.size()) model.resize(off + data.size(), '\0');
        changed(open_[i].file).bytes.replace(off, data.size(), data);
        return checkSize(i);
    }

    // A read anywhere through descriptor i, checked.
    std::string readAt(std::size_t i) {
        const std::string& model = files_[open_[i].file].bytes;
        // Up to 1,999 bytes past the end, where a read must give nothing.
        std::size_t off = pick(static_cast<unsigned>(model.size() + 2'000));
        std::size_t len = 1 + pick(65'536);
        log_.push_back("pread(" + described(i) + ", " + std::to_string(len) + " at " + std::to_string(off) +
                       ") of " + std::to_string(model.size()) + " bytes");
        std::string got(len, '\0');
        std::size_t have = 0;
        // A read may come back short without being at the end, so it goes on until the length is
        // reached or pread gives 0.
        while (have < len) {
            ssize_t n = ::pread(open_[i].fd, got.data() + have, len - have, static_cast<off_t>(off + have));
            if (n < 0) return sys("pread");
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
        }
        got.resize(have);
        // substr throws for an offset past the end, hence the test. With 100 bytes, a read of 50
        // at 90 must give exactly 10.
        std::string want = off < model.size() ? model.substr(off, len) : std::string();
        // The byte named in the difference counts from the offset of this read and not from the
        // start of the file.
        if (got != want) return "read " + first_difference(want, got) + " (offset " + std::to_string(off) + ")";
        return {};
    }

    // fsync of a descriptor (now and then closing every descriptor on its
    // file after it, as a save does), then of the folder.
    std::string fsyncOne() {
        std::string failed;
        std::optional<std::size_t> i;
        // Any open descriptor will do, a read-only one too: fsync works on the file, so it also
        // covers writes made through other descriptors, and `dirty` is kept for each file.
        if (!open_.empty()) i = pick(static_cast<unsigned>(open_.size()));
        else if (!(i = descriptorFor(pickName(), 'w', &failed))) return failed;
        const int id = open_[*i].file;
        log_.push_back("fsync(" + described(*i) + ")");
        if (::fsync(open_[*i].fd) != 0) return sys("fsync");
        files_[id].dirty = false;
        recordVersion(id);
        if (chance(50)) {
            // Backwards, since closeOne erases entry k and would shift those after it. The last
            // close may forget the file, so `id` is not used below.
            for (std::size_t k = open_.size(); k-- > 0;)
                if (open_[k].file == id && !(failed = closeOne(k)).empty()) return failed;
        }
        log_.push_back("fsync(folder)");
        // Fsync of a file doesn't promise that its name is stored; that takes an fsync of the
        // folder. dirSyncedAt_ moves only when this succeeded.
        const int dir = ::open(opt_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return sys("open folder");
        const int rc = ::fsync(dir);
        const int err = errno;
        ::close(dir);
        errno = err;
        if (rc != 0) return sys("fsync folder");
        dirSyncedAt_ = op_;
        return {};
    }

    // The folder's names are exactly the model's.
    std::string list() {
        log_.push_back("list folder of " + std::to_string(names_.size()) + " names");
        DIR* dir = ::opendir(opt_.folder.c_str());
        if (!dir) return sys("opendir");
        std::set<std::string> got;
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared first and read before closedir can change it.
        errno = 0;
        while (dirent* e = ::readdir(dir)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") got.insert(n);
        }
        const int err = errno;
        ::closedir(dir);
        if (err) return std::string("readdir failed: ") + std::strerror(err);
        std::string extra, missing;
        // Both directions are collected, so a name stored in another spelling shows with the one
        // it replaced. Names are compared byte by byte.
        for (auto& n : got)
            if (!names_.count(n)) extra += " " + shown(n);
        for (auto& [n, id] : names_)
            if (!got.count(n)) missing += " " + shown(n);
        if (extra.empty() && missing.empty()) return {};
        return "listing differs:" + (extra.empty() ? "" : " not expected:" + extra) +
               (missing.empty() ? "" : " missing:" + missing);
    }

    // Descriptors on `name` now and then before a rename, to be checked after.
    std::string maybeOpen(const std::string& name) {
        // Seven times in ten, so some renames meet files with open descriptors and others don't.
        // The second call may close what the first opened when the limit is reached.
        if (!chance(70)) return {};
        std::string failed;
        descriptorFor(name, chance(50) ? 'r' : 'w', &failed);
        return failed;
    }
    // Every descriptor on file `id` still shows its size and bytes.
    std::string checkDescriptorsOf(int id) {
        for (std::size_t i = 0; i < open_.size(); ++i) {
            if (open_[i].file != id) continue;
            std::string failed = checkSize(i);
            // A write-only descriptor can't be read, so for it only the size is compared.
            if (failed.empty() && open_[i].readable)
                failed = checkContent(open_[i].fd, files_[id].bytes, "through " + described(i));
            if (!failed.empty()) return failed;
        }
        return {};
    }

    // rename(from, to) over the file at `to`: `to` names the moved file; the
    // file it named lives on while a descriptor holds it.
    std::string renameOver() {
        // Two different names are needed, or the loop that looks for another one below would never
        // end.
        if (names_.size() < 2) return {};
        const std::string from = pickName();
        std::string to;
        while ((to = pickName()) == from) {}
        std::string failed = maybeOpen(from);
        if (failed.empty()) failed = maybeOpen(to);
        if (!failed.empty()) return failed;
        const int moved = names_[from], replaced = names_[to];
        log_.push_back("rename(" + shown(from) + ", " + shown(to) + ") over a file of " +
                       std::to_string(files_[replaced].bytes.size()) + " bytes");
        if (::rename(path(from).c_str(), path(to).c_str()) != 0) return sys("rename");
        // Taken out by hand and not with unbind, which could forget the moved file before bind
        // gives it its new name.
        names_.erase(from);
        unboundAt_[from] = op_;
        bind(to, moved);
        // After bind, because until then `to` still names the replaced file and it would be kept.
        // It now stays only if a descriptor holds it.
        forgetIfUnused(replaced);
        recordVersion(moved);
        if (!(failed = checkGone(from)).empty()) return failed;
        if (!(failed = checkWhole(to)).empty()) return failed;
        if (!(failed = checkDescriptorsOf(moved)).empty()) return failed;
        return files_.count(replaced) ? checkDescriptorsOf(replaced) : std::string();
    }

    // rename(from, fresh name), then a new file at `from`.
    std::string renameAway() {
        const std::string from = pickName();
        const std::string to = freshName();
        // With each pool name in use there is nowhere to move to, so the rename goes over another
        // file instead.
        if (to.empty()) return renameOver();
        std::string failed = maybeOpen(from);
        if (!failed.empty()) return failed;
        const int moved = names_[from];
        log_.push_back("rename(" + shown(from) + ", " + shown(to) + ")");
        if (::rename(path(from).c_str(), path(to).c_str()) != 0) return sys("rename");
        names_.erase(from);
        unboundAt_[from] = op_;
        bind(to, moved);
        recordVersion(moved);
        // The old name is free in the folder now, so O_EXCL must succeed. A leftover of the moved
        // file under this name would show here as a failed open, or as a wrong size in create's
        // checkStat.
        if (!(failed = create(from, false)).empty()) return failed;
        if (!(failed = checkWhole(to)).empty()) return failed;
        return checkDescriptorsOf(moved);
    }

    // A new file at `name` (O_EXCL) with a few bytes; its descriptor stays
    // open unless `close`.
    std::string create(const std::string& name, bool close) {
        std::string failed = makeRoom();
        if (!failed.empty() || !(failed = openOne(name, O_CREAT | O_EXCL | (chance(50) ? O_RDWR : O_WRONLY))).empty())
            return failed;
        // openOne appends, so the new descriptor is the last; nothing before the close below
        // changes open_.
        const std::size_t i = open_.size() - 1;
        if (chance(80) && !(failed = writeAt(i, 20'000)).empty()) return failed;
        recordVersion(open_[i].file);
        if (!(failed = checkStat(name)).empty()) return failed;
        return close ? closeOne(i) : std::string();
    }

    // unlink of a file open for reading and writing; the descriptor goes on
    // reading, writing and sizing it.
    std::string unlinkOpen() {
        const std::string name = pickName();
        std::string failed = makeRoom();
        // A new descriptor is opened even when others are there, so the file surely has one when
        // its name goes and the model keeps it through unbind.
        if (!failed.empty() || !(failed = openOne(name, O_RDWR)).empty()) return failed;
        const std::size_t i = open_.size() - 1;
        log_.push_back("unlink(" + shown(name) + ") open as " + open_[i].how);
        if (::unlink(path(name).c_str()) != 0) return sys("unlink");
        unbind(name);
        if (!(failed = checkGone(name)).empty()) return failed;
        if (!(failed = writeAt(i, 16'384)).empty()) return failed;
        if (!(failed = checkDescriptorsOf(open_[i].file)).empty()) return failed;
        // If this was the last descriptor the close also drops the file from the model; otherwise
        // later Through and Fstat operations may still reach it.
        return chance(50) ? closeOne(i) : std::string();
    }

    // MAP_SHARED writes, msync, munmap; the mapping shows the file first,
    // a descriptor of its own shows the writes after the msync.
    std::string mapped() {
        const std::string name = pickName();
        const int id = names_[name];
        log_.push_back("open(" + shown(name) + ", O_RDWR) to map");
        // This descriptor stays out of open_, so no other operation can pick it.
        const int fd = ::open(path(name).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return sys("open");
        std::string failed = mappedThrough(fd, name, id);
        if (::close(fd) != 0 && failed.empty()) failed = sys("close");
        recordVersion(id);
        return failed;
    }
    std::string mappedThrough(int fd, const std::string& name, int id) {
        std::string& model = files_[id].bytes;
        // mmap refuses a length of 0, so an empty file is first given 1 to 20,000 bytes.
        if (model.empty()) {
            const std::size_t to = 1 + pick(20'000);
            log_.push_back("ftruncate(" + shown(name) + ", " + std::to_string(to) + ") to map");
            if (::ftruncate(fd, static_cast<off_t>(to)) != 0) return sys("ftruncate");
            changed(id).bytes.resize(to, '\0');
        }
        log_.push_back("mmap(" + shown(name) + ", " + std::to_string(model.size()) + ", MAP_SHARED)");
        void* at = ::mmap(nullptr, model.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED) return sys("mmap");
        char* map = static_cast<char*>(at);
        // Compared before the first store, so changes made with pwrite or a truncate must be
        // visible through the mapping.
        std::string failed = first_difference(model, std::string(map, model.size()));
        if (!failed.empty()) failed = "through the mapping: " + failed;
        for (unsigned k = 1 + pick(4); failed.empty() && k > 0; --k) {
            const std::size_t off = pick(static_cast<unsigned>(model.size()));
            // The length stops at the file's end, because a store into a mapping can't make the
            // file longer. With 10 bytes and an offset of 7 it is 1 to 3.
            const std::string data = bytes(1 + pick(static_cast<unsigned>(std::min<std::size_t>(model.size() - off, 16'384))));
            log_.push_back("store(" + shown(name) + ", " + std::to_string(data.size()) + " at " + std::to_string(off) +
                           ") in the mapping");
            std::memcpy(map + off, data.data(), data.size());
            changed(id).bytes.replace(off, data.size(), data);
            recordVersion(id);  // the kernel may write pages back at any time
        }
        if (failed.empty()) {
            log_.push_back("msync(" + shown(name) + ", MS_SYNC)");
            // A successful msync counts as the file's fsync in the model, also for earlier writes
            // made through descriptors.
            if (::msync(map, model.size(), MS_SYNC) != 0) failed = sys("msync");
            else files_[id].dirty = false;
        }
        if (failed.empty()) {
            log_.push_back("read whole " + shown(name) + " after msync");
            failed = checkWhole(name);
        }
        // Unmapped after a failure too, and the first failure is the one returned. Its report then
        // has this munmap as the heading, with the stores among the operations before it.
        log_.push_back("munmap(" + shown(name) + ")");
        if (::munmap(map, model.size()) != 0 && failed.empty()) failed = sys("munmap");
        return failed;
    }

    // A name one byte too long is refused; else a new file at one of the
    // long names or spellings.
    std::string names() {
        if (chance(25)) {
            log_.push_back("open(" + shown(kTooLong) + ", O_CREAT)");
            const int fd = ::open(path(kTooLong).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            // If the name was taken, the file is removed again, as the model has no entry for it
            // and a listing would differ.
            if (fd >= 0) {
                ::close(fd);
                ::unlink(path(kTooLong).c_str());
                return "a name of 256 bytes was taken";
            }
            if (errno != ENAMETOOLONG) return sys("open") + ", expected ENAMETOOLONG";
            return {};
        }
        std::vector<std::string> free;
        for (auto& n : {kNfc, kNfd, kLongest, wideName()})
            if (!names_.count(n)) free.push_back(n);
        // With all four names in use, the listing checks that each is still there in its own
        // spelling.
        if (free.empty()) return list();
        return create(free[pick(static_cast<unsigned>(free.size()))], chance(50));
    }

    // A reference, so the options must outlive the object. run_exerciser makes the object and
    // finishes the run within one call.
    const ExerciserOptions& opt_;
    // Seeded once. The same seed and options repeat a run with the same standard library;
    // uniform_int_distribution may draw differently in another one.
    std::mt19937 rng_;
    std::vector<Op> ops_;
    std::vector<std::string> pool_;  // names a new file may get
    bool canCreate_ = false;
    std::map<int, File> files_;
    int nextFile_ = 1;
    std::map<std::string, int> names_;
    std::vector<Descriptor> open_;
    std::vector<std::string> log_;
    int next_ = 1;
    int op_ = -1;
    // For the store after a kill: when names were bound and unbound, the
    // last fsync of the folder, the files each name had, each file's contents.
    std::map<std::string, int> boundAt_, unboundAt_;
    // The operation of the last folder fsync that succeeded, -1 before the first.
    int dirSyncedAt_ = -1;
    std::map<std::string, std::set<int>> everBound_;
    std::set<int> touched_;    // files the current operation changed
    std::set<int> goneDirty_;  // files forgotten with changes not fsynced
    std::map<int, std::set<std::size_t>> versions_;
};

} // namespace

ExerciserResult run_exerciser(const ExerciserOptions& options) { return Exerciser(options).run(); }

namespace {
const std::pair<unsigned, const char*> kKindNames[] = {{kFsxRename, "rename"},
                                                       {kFsxUnlinkOpen, "unlink-open"},
                                                       {kFsxMmap, "mmap"},
                                                       {kFsxLongNames, "long-names"},
                                                       {kFsxModes, "modes"}};
} // namespace

// Names in the table's order, joined by commas: rename and mmap together give "rename,mmap".
// exerciser_kinds_chosen reads the same form back.
std::string exerciser_kinds(unsigned kinds) {
    std::string out;
    for (auto& [bit, name] : kKindNames)
        if (kinds & bit) out += (out.empty() ? "" : ",") + std::string(name);
    return out.empty() ? "basic" : out;
}

// Unset or empty gives the fallback. Items that match nothing are passed over, so "basic" gives 0,
// the run with only the base operations. Spaces are not trimmed: "rename, mmap" chooses rename
// alone.
unsigned exerciser_kinds_chosen(unsigned fallback) {
    const char* v = std::getenv("ORBISK_FSX_KINDS");
    if (!v || !*v) return fallback;
    unsigned kinds = 0;
    std::stringstream s(v);
    for (std::string item; std::getline(s, item, ',');) {
        if (item == "all") kinds |= kFsxAll;
        for (auto& [bit, name] : kKindNames)
            if (item == name) kinds |= bit;
    }
    return kinds;
}

// Holds the store after a kill against the three promises of the model, one line for each breach
// and "" when there is none. Settled files must be there byte for byte, and removals that were
// synced must have lasted. What else is stored must be under a name of the run and, unless the
// name is unsynced, be a state its files had between operations.
std::string check_after_kill(const ExerciserResult& result, const std::map<std::string, std::string>& stored) {
    std::string out;
    for (auto& [name, bytes] : result.settled) {
        auto it = stored.find(name);
        if (it == stored.end()) out += name + ": closed and fsynced, but not stored\n";
        else if (std::string diff = first_difference(bytes, it->second); !diff.empty())
            out += name + ": closed and fsynced, stored " + diff + "\n";
    }
    for (auto& name : result.gone)
        if (stored.count(name)) out += name + ": removed before the folder's fsync, still stored\n";
    for (auto& [name, bytes] : stored) {
        auto it = result.versions.find(name);
        if (it == result.versions.end()) out += name + ": stored, but never a name of the run\n";
        else if (!result.unsynced.count(name) && !it->second.count(std::hash<std::string>{}(bytes)))
            out += name + ": stored " + std::to_string(bytes.size()) +
                   " bytes it never held between two operations\n";
    }
    return out;
}

// The strict comparison, with no allowance for unsynced changes: both maps must have the same
// names and bytes. "" means they agree.
std::string store_differences(const std::map<std::string, std::string>& expected,
                              const std::map<std::string, std::string>& stored) {
    std::string out;
    for (auto& [name, bytes] : expected) {
        auto it = stored.find(name);
        if (it == stored.end()) out += name + " is not stored\n";
        else if (std::string diff = first_difference(bytes, it->second); !diff.empty())
            out += name + " is stored with " + diff + "\n";
    }
    for (auto& [name, bytes] : stored)
        if (!expected.count(name)) out += name + " is stored but no longer a file\n";
    return out;
}

// n counts log entries and not operations, as one operation may log several. The variable can only
// raise n; text that isn't a number reads as 0 and is ignored. With 500 entries and n 20 it starts
// at entry 480.
std::string last_operations(const ExerciserResult& result, std::size_t n) {
    // $ORBISK_FSX_HISTORY asks for more of the run when a failure needs it.
    if (const char* v = std::getenv("ORBISK_FSX_HISTORY"); v && std::atoi(v) > 0)
        n = std::max(n, static_cast<std::size_t>(std::atoi(v)));
    std::string out;
    for (std::size_t k = result.log.size() > n ? result.log.size() - n : 0; k < result.log.size(); ++k)
        out += "    " + result.log[k] + "\n";
    return out;
}

// "" means equal, and the checks use it as their test. Where one string is the start of the other,
// the difference is at the shorter one's length. For "abcd" against "ab" and two NULs it reports
// byte 2 and 2 NUL bytes, which points to lost data or a hole.
std::string first_difference(const std::string& expected, const std::string& got) {
    if (expected == got) return {};
    std::size_t i = 0;
    while (i < expected.size() && i < got.size() && expected[i] == got[i]) ++i;
    std::ostringstream s;
    s << got.size() << " bytes where " << expected.size() << " were expected, first difference at byte " << i;
    if (i < got.size() && got[i] == '\0') {
        std::size_t zeros = i;
        while (zeros < got.size() && got[zeros] == '\0') ++zeros;
        s << " (" << zeros - i << " NUL bytes there)";
    }
    return s.str();
}

// Zero, a negative number or text that isn't a number gives the fallback.
int exerciser_operations(int fallback) {
    const char* v = std::getenv("ORBISK_FSX_OPERATIONS");
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// Empty items are skipped, so "7,,12" gives 7 and 12, and "," alone gives the fallback. An item
// that isn't a number reads as seed 0.
std::vector<unsigned> exerciser_seeds(std::vector<unsigned> fallback) {
    const char* v = std::getenv("ORBISK_FSX_SEEDS");
    if (!v || !*v) return fallback;
    std::vector<unsigned> seeds;
    std::stringstream s(v);
    for (std::string item; std::getline(s, item, ',');)
        if (!item.empty()) seeds.push_back(static_cast<unsigned>(std::strtoul(item.c_str(), nullptr, 10)));
    return seeds.empty() ? fallback : seeds;
}

bool exerciser_full() {
    const char* v = std::getenv("ORBISK_FSX_FULL");
    return v && std::string(v) == "1";
}

// The reason to skip a full run on `mount`, or "" to run it. `passes` has the kinds that work
// there: with all but mmap and modes the text says the mount fails "mmap,modes". A mount that
// passes every kind is never skipped.
std::string exerciser_full_skip(const std::string& mount, unsigned passes) {
    if (exerciser_full() || (kFsxAll & ~passes) == 0) return {};
    return mount + " fails " + exerciser_kinds(kFsxAll & ~passes) + " today (ORBISK_FSX_FULL=1 runs it)";
}

} // namespace orbisk_test

// A random file-system exerciser: seeded sequences of writes with holes,
// appends, cuts down and up (through a descriptor and through the path),
// reopens with O_TRUNC and several descriptors open at once on a few files
// in a folder (a mount), and, as the caller chooses, what real programs do
// besides: renames over a file and away from it with descriptors open on
// both, unlinks of open files, shared mappings, names at the byte limits and
// in two Unicode spellings, mode and time changes. Every read, size, listing,
// mode and time is checked against a copy kept in memory of what a local
// disk would hold. It stops at the first difference and says which
// operation of which seed showed it.
//
// The tests that run it take from the environment: ORBISK_FSX_SEEDS
// ("1,2,3"), ORBISK_FSX_OPERATIONS (per seed), ORBISK_FSX_KINDS ("rename,
// mmap", "basic" or "all", to narrow a failure down) and ORBISK_FSX_FULL=1
// (the runs of kinds a mount is known to fail). Ten seeds of 2000
// operations on the mounted engine, for instance:
//   ORBISK_FSX_FULL=1 ORBISK_FSX_SEEDS=1,2,3,4,5,6,7,8,9,10
//   ORBISK_FSX_OPERATIONS=2000 build/tests/mount_exerciser_test
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orbisk_test {

// The kinds of operation beyond reads, writes, cuts, opens, closes, fsyncs
// and listings, which every run has.
enum ExerciserKind : unsigned {
    // rename(2) over an existing file, and away from a name that is then
    // created again; descriptors open on the files stay on them.
    kFsxRename = 1u << 0,
    // unlink(2) of an open file, then writes, reads and fstat through the
    // descriptor that still holds it.
    kFsxUnlinkOpen = 1u << 1,
    // MAP_SHARED writes, msync and munmap, read back through a descriptor.
    kFsxMmap = 1u << 2,
    // Names of 255 bytes (and 256, refused), of 254 bytes of multibyte
    // UTF-8, and one word in NFC and NFD as two files.
    kFsxLongNames = 1u << 3,
    // chmod +x / -x and utimensat (dates past 2038 too), checked with stat.
    kFsxModes = 1u << 4,
    kFsxAll = (1u << 5) - 1,
};

// "rename,unlink-open,mmap,long-names,modes" for a set of kinds ("basic"
// for none), for messages.
std::string exerciser_kinds(unsigned kinds);
// The kinds named in $ORBISK_FSX_KINDS (as exerciser_kinds writes them, or
// "all"; "basic" for none), to narrow a failing run down; `fallback` when
// it is not set.
unsigned exerciser_kinds_chosen(unsigned fallback);

struct ExerciserOptions {
    std::filesystem::path folder;
    // The files and the bytes each holds when the run starts.
    std::map<std::string, std::string> files;
    unsigned seed = 1;
    int operations = 300;
    // Longest a file grows to, and most descriptors open at once.
    std::size_t maxSize = 400'000;
    int maxDescriptors = 4;
    // Which of the kinds above the run draws from.
    unsigned kinds = kFsxAll;
    // When set, called before operation `killAt` (the caller kills the
    // mount's process there); the run stops after it without checking
    // anything more and closes its descriptors, ignoring their errors.
    std::function<void()> kill;
    int killAt = -1;
};

struct ExerciserResult {
    bool ok = true;
    // "seed S, operation N (what it did): what differed", when not ok,
    // followed by the few operations before it.
    std::string failure;
    int failedAt = -1;
    // What each file must hold now (also after a failure: as far as known).
    std::map<std::string, std::string> expected;
    // The operations carried out, one line each, the last one first failed.
    std::vector<std::string> log;

    // What a store behind the folder may hold after the process serving it
    // was killed (see ExerciserOptions::kill); filled on every run.
    int killedAt = -1;
    // Names whose file was fsynced after its last change and closed since,
    // bound before the folder's last fsync: they must be stored whole.
    std::map<std::string, std::string> settled;
    // Names removed before the folder's last fsync and not bound since:
    // they must be gone from the store.
    std::set<std::string> gone;
    // Every content a name's file held between two operations (std::hash of
    // the bytes; between two stores to a mapping too): a stored object holds
    // one of them, or it is half-written. A name that is not here was never
    // used.
    std::map<std::string, std::set<std::size_t>> versions;
    // Names that had a file with changes not fsynced at the kill: like a
    // disk after a crash, the store may hold them cut anywhere.
    std::set<std::string> unsynced;
};

// Runs the operations; every descriptor is closed before it returns.
ExerciserResult run_exerciser(const ExerciserOptions& options);

// What the store holds under the folder after a kill, checked against the
// run: `stored` maps each name stored to its bytes. "" when nothing is
// missing, half-written or left over, else every difference, one a line.
std::string check_after_kill(const ExerciserResult& result, const std::map<std::string, std::string>& stored);

// What a store holds under the folder (name -> bytes) against what the run
// expects: "" when the same, else each file missing, differing or left
// over, one a line.
std::string store_differences(const std::map<std::string, std::string>& expected,
                              const std::map<std::string, std::string>& stored);

// The last `n` operations of a run, one an indented line, for messages.
// The last `n` operations of a run (more when $ORBISK_FSX_HISTORY asks).
std::string last_operations(const ExerciserResult& result, std::size_t n);

// "" when equal, else where and how `got` first differs from `expected`.
std::string first_difference(const std::string& expected, const std::string& got);

// Operations from $ORBISK_FSX_OPERATIONS and seeds from $ORBISK_FSX_SEEDS
// (comma-separated), for longer runs of the same tests; the given values
// otherwise.
int exerciser_operations(int fallback);
std::vector<unsigned> exerciser_seeds(std::vector<unsigned> fallback);

// Whether $ORBISK_FSX_FULL is set to 1: the runs of operation kinds a
// mount is known to fail are wanted too.
bool exerciser_full();
// Why a run of all kinds on a mount that passes only `passes` is skipped
// ("<mount> fails <kinds> today ..."), or "" when exerciser_full() or the
// mount passes every kind.
std::string exerciser_full_skip(const std::string& mount, unsigned passes);

} // namespace orbisk_test

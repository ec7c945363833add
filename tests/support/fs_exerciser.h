// A random file-system exerciser: seeded sequences of writes with holes,
// appends, cuts down and up (through a descriptor and through the path),
// reopens with O_TRUNC and several descriptors open at once on a few files
// in a folder (a mount), with every read and every size checked against a
// copy of the files kept in memory. It stops at the first difference and
// says which operation of which seed showed it.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orbisk_test {

struct ExerciserOptions {
    std::filesystem::path folder;
    // The files and the bytes each holds when the run starts.
    std::map<std::string, std::string> files;
    unsigned seed = 1;
    int operations = 300;
    // Longest a file grows to, and most descriptors open at once.
    std::size_t maxSize = 400'000;
    int maxDescriptors = 4;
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
};

// Runs the operations; every descriptor is closed before it returns.
ExerciserResult run_exerciser(const ExerciserOptions& options);

// "" when equal, else where and how `got` first differs from `expected`.
std::string first_difference(const std::string& expected, const std::string& got);

// Operations from $ORBISK_FSX_OPERATIONS and seeds from $ORBISK_FSX_SEEDS
// (comma-separated), for longer runs of the same tests; the given values
// otherwise.
int exerciser_operations(int fallback);
std::vector<unsigned> exerciser_seeds(std::vector<unsigned> fallback);

} // namespace orbisk_test

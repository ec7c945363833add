// The random file-system exerciser against a local folder: a local disk is
// the behaviour it expects of a mount, so it finds no difference there with
// every kind of operation and with each kind alone, a file changed behind
// its back is reported with its seed and operation, and what it says a
// store must hold after a kill is what the disk holds.
#include <gtest/gtest.h>

#include <fstream>

#include "support/fs_exerciser.h"
#include "support/test_support.h"

namespace {

std::map<std::string, std::string> startFiles(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files{
        {"big.bin", std::string(80'000, 'b')}, {"small.txt", "a few bytes"}, {"empty", ""}};
    for (auto& [name, bytes] : files) std::ofstream(folder / name, std::ios::binary) << bytes;
    return files;
}

// The folder's files and bytes, as a store listing would show them.
std::map<std::string, std::string> folderFiles(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    for (auto& name : orbisk_test::list_dir(folder)) out[name] = orbisk_test::read_file(folder / name);
    return out;
}

TEST(FsExerciser, ALocalFolderShowsNoDifferenceWithEveryKindAndEachAlone) {
    using namespace orbisk_test;
    const unsigned kinds[] = {kFsxAll, 0, kFsxRename, kFsxUnlinkOpen, kFsxMmap, kFsxLongNames, kFsxModes};
    for (unsigned kind : kinds) {
        for (unsigned seed : exerciser_seeds(kind == kFsxAll ? std::vector<unsigned>{1, 2, 3, 4, 5, 6}
                                                             : std::vector<unsigned>{1})) {
            SCOPED_TRACE(exerciser_kinds(kind) + ", seed " + std::to_string(seed));
            TempDir dir;
            ExerciserOptions o;
            o.folder = dir.path();
            o.files = startFiles(dir.path());
            o.seed = seed;
            o.operations = exerciser_operations(kind == kFsxAll ? 400 : 250);
            o.kinds = kind;
            auto result = run_exerciser(o);
            EXPECT_TRUE(result.ok) << result.failure;
            const auto got = folderFiles(dir.path());
            for (auto& [name, bytes] : result.expected)
                EXPECT_EQ(first_difference(bytes, got.count(name) ? got.at(name) : "<none>"), "") << name;
            for (auto& [name, bytes] : got) EXPECT_TRUE(result.expected.count(name)) << name << " is left over";
        }
    }
}

// Every kind shows up in a run of a few hundred operations: renames, opens
// of unlinked files, mappings, the long names and both spellings, modes and
// times past 2038.
TEST(FsExerciser, ARunOfAllKindsCarriesOutEachOfThem) {
    orbisk_test::TempDir dir;
    orbisk_test::ExerciserOptions o;
    o.folder = dir.path();
    o.files = startFiles(dir.path());
    o.seed = 3;
    o.operations = 600;
    auto result = orbisk_test::run_exerciser(o);
    ASSERT_TRUE(result.ok) << result.failure;
    std::string all;
    for (auto& line : result.log) all += line + "\n";
    for (const char* what : {"rename(", ") over a file of", "unlink(", "mmap(", "msync(", "caf\xc3\xa9", "cafe\xcc\x81",
                             "...(255 bytes)", "...(254 bytes)", "...(256 bytes)", "chmod(", "utimensat(", "2524608000"})
        EXPECT_NE(all.find(what), std::string::npos) << what;
}

// Killed at a random operation, the store is what a disk shows at that
// moment; the folder holds every settled file as the run says, none of the
// names it says are gone, and nothing it never held between two operations.
TEST(FsExerciser, WhatAStoreMustHoldAfterAKillIsWhatTheDiskHolds) {
    std::size_t settledSomewhere = 0;
    for (unsigned seed : {11u, 12u, 13u, 14u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        orbisk_test::TempDir dir;
        orbisk_test::ExerciserOptions o;
        o.folder = dir.path();
        o.files = startFiles(dir.path());
        o.seed = seed;
        o.operations = 400;
        o.killAt = 100 + static_cast<int>(seed) * 20;
        std::map<std::string, std::string> atKill;
        int kills = 0;
        o.kill = [&] {
            ++kills;
            atKill = folderFiles(dir.path());
        };
        auto result = orbisk_test::run_exerciser(o);
        ASSERT_TRUE(result.ok) << result.failure;
        EXPECT_EQ(kills, 1);
        EXPECT_EQ(result.killedAt, o.killAt);
        settledSomewhere += result.settled.size();
        EXPECT_EQ(orbisk_test::check_after_kill(result, atKill), "");
        std::map<std::string, std::string> closed;
        for (auto& [name, bytes] : atKill)
            if (result.settled.count(name)) closed[name] = bytes;
        for (auto& name : result.gone) EXPECT_FALSE(atKill.count(name)) << name;

        if (closed.empty()) continue;
        auto broken = closed;
        const std::string some = broken.begin()->first;
        broken[some] += "tail";
        broken["stray.tmp"] = "x";
        const std::string found = orbisk_test::check_after_kill(result, broken);
        EXPECT_NE(found.find(some + ": closed and fsynced, stored"), std::string::npos) << found;
        EXPECT_NE(found.find("stray.tmp: stored, but never a name of the run"), std::string::npos) << found;
        broken.erase(some);
        EXPECT_NE(orbisk_test::check_after_kill(result, broken).find(some + ": closed and fsynced, but not stored"),
                  std::string::npos);
    }
    EXPECT_GT(settledSomewhere, 0u);
}

TEST(FsExerciser, AFileChangedBehindItsBackIsReportedWithSeedAndOperation) {
    orbisk_test::TempDir dir;
    orbisk_test::ExerciserOptions o;
    o.folder = dir.path();
    o.files = startFiles(dir.path());
    o.files["big.bin"][500] = 'x';  // the disk holds what the copy in memory does not
    o.seed = 7;
    o.operations = 2'000;
    o.kinds = 0;
    auto result = orbisk_test::run_exerciser(o);
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(result.failure.rfind("seed 7, operation " + std::to_string(result.failedAt) + " (", 0), 0u)
        << result.failure;
    EXPECT_NE(result.failure.find("big.bin"), std::string::npos) << result.failure;
    EXPECT_EQ(orbisk_test::first_difference("abc", "abc"), "");
    EXPECT_EQ(orbisk_test::first_difference("abcd", std::string("ab\0\0", 4)),
              "4 bytes where 4 were expected, first difference at byte 2 (2 NUL bytes there)");
}

} // namespace

// The random file-system exerciser against a local folder: a local disk is
// the behaviour it expects of a mount, so it finds no difference there, and
// a file changed behind its back is reported with its seed and operation.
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

TEST(FsExerciser, ALocalFolderShowsNoDifference) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        orbisk_test::TempDir dir;
        orbisk_test::ExerciserOptions o;
        o.folder = dir.path();
        o.files = startFiles(dir.path());
        o.seed = seed;
        o.operations = 400;
        auto result = orbisk_test::run_exerciser(o);
        EXPECT_TRUE(result.ok) << result.failure;
        for (auto& [name, bytes] : result.expected)
            EXPECT_TRUE(orbisk_test::read_file(dir.path() / name) == bytes) << "seed " << seed << ": " << name;
    }
}

TEST(FsExerciser, AFileChangedBehindItsBackIsReportedWithSeedAndOperation) {
    orbisk_test::TempDir dir;
    orbisk_test::ExerciserOptions o;
    o.folder = dir.path();
    o.files = startFiles(dir.path());
    o.files["big.bin"][500] = 'x';  // the disk holds what the copy in memory does not
    o.seed = 7;
    o.operations = 2'000;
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

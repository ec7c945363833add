// Real programs (the table of tests/support/program_rows.h: git, tar, rsync,
// sed -i, a save by rename and vim) on the engine's mounted mode
// (`kvfs --mount`) over an S3 drive on moto_server and an SFTP drive on
// sshd. Each row checks the mount right away, the store once the engine
// reports it is up to date, and the mount again after the engine started
// anew. A row whose program is missing is skipped with the reason.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "integration/mount_stores.h"
#include "support/program_rows.h"

namespace {

namespace fs = std::filesystem;
using namespace orbisk_test::mount_stores;
using orbisk_test::program_rows::Row;

// One drive per store for the whole program, mounted by the first row that
// needs it and kept running between rows.
struct Drive {
    std::unique_ptr<Store> store;
    std::unique_ptr<MountedEngine> engine;
    std::string skip;
};

class MountPrograms : public ::testing::TestWithParam<std::tuple<std::string, Row>> {
protected:
    static inline std::map<std::string, Drive>* drives = nullptr;
    Drive* drive = nullptr;

    static void TearDownTestSuite() {
        delete drives;
        drives = nullptr;
    }

    void SetUp() override {
        if (const std::string why = orbisk_test::fuse_unusable(); !why.empty()) GTEST_SKIP() << why;
        const std::string& kind = std::get<0>(GetParam());
        if (const std::string why = orbisk_test::program_rows::row_skip(std::get<1>(GetParam()), kind); !why.empty())
            GTEST_SKIP() << why;
        if (!drives) drives = new std::map<std::string, Drive>;
        auto [it, made] = drives->try_emplace(kind);
        drive = &it->second;
        if (made) {
            if (kind == "moto") drive->store = std::make_unique<MotoStore>("progbucket");
            else drive->store = std::make_unique<SftpStore>("mount-programs");
            drive->skip = drive->store->skip();
            if (drive->skip.empty()) {
                drive->engine = new_drive(*drive->store, "programs-" + kind, "Programs " + kind);
                drive->skip = drive->engine->start();
            }
        }
        if (!drive->skip.empty()) GTEST_SKIP() << drive->skip;
    }
};

TEST_P(MountPrograms, ARealProgramKeepsEveryFileOnTheStoreAndAfterARestart) {
    MountedEngine& engine = *drive->engine;
    size_t before = 0;
    orbisk_test::program_rows::ProgramMount mount;
    mount.folder = engine.folder();
    mount.tree = [&](const std::string& prefix) { return drive->store->tree(prefix); };
    mount.changes_begin = [&] { before = engine.up_to_date_count(); };
    mount.changes_stored = [&] { return engine.settled_after(before); };
    mount.restart = [&] {
        engine.stop(SIGTERM);
        ASSERT_EQ(engine.start(), "");
    };
    orbisk_test::program_rows::run_program_row(std::get<1>(GetParam()), mount);
}

INSTANTIATE_TEST_SUITE_P(Programs, MountPrograms,
                         ::testing::Combine(::testing::Values("moto", "sftp"),
                                            ::testing::ValuesIn(orbisk_test::program_rows::rows())),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

} // namespace

// The long run of the random file-system exerciser: the exerciser tests of
// the File Provider host (over the fake extension, and over the engine on
// moto and on sshd) and of `kvfs --mount` on moto and on sshd, each with ten
// seeds of 2000 operations unless ORBISK_FSX_SEEDS and ORBISK_FSX_OPERATIONS
// say otherwise; ORBISK_FSX_FULL=1 adds the operation kinds a mount is known
// to fail. Prints, per run, its time and the first difference found (seed
// and operation), if any.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_process.h"

int main() {
    using bench_process::build_dir;
    const std::string seeds = std::getenv("ORBISK_FSX_SEEDS") ? std::getenv("ORBISK_FSX_SEEDS") : "1,2,3,4,5,6,7,8,9,10";
    const std::string operations =
        std::getenv("ORBISK_FSX_OPERATIONS") ? std::getenv("ORBISK_FSX_OPERATIONS") : "2000";
    ::setenv("ORBISK_FSX_SEEDS", seeds.c_str(), 1);
    ::setenv("ORBISK_FSX_OPERATIONS", operations.c_str(), 1);
    struct Run {
        const char* what;
        std::string program;
        std::string filter;
    };
    const std::vector<Run> runs{
        {"host over the fake extension", "fileprovider_host_test", "*Exerciser*"},
        {"host over the engine on moto", "fileprovider_e2e_test", "*Exerciser*"},
        {"host over the engine on sshd", "fileprovider_sftp_test", "*Exerciser*:*Kill*"},
        {"kvfs --mount on moto", "mount_exerciser_test", "*Exerciser*/moto"},
        {"kvfs --mount on sshd", "mount_exerciser_test", "*Exerciser*/sftp"},
    };
    std::printf("random exerciser: seeds %s, %s operations each\n", seeds.c_str(), operations.c_str());
    int failed = 0;
    for (const Run& r : runs) {
        const auto program = build_dir() / "tests" / r.program;
        const auto out = build_dir() / "bench" / ("bench_fsx-" + r.program + ".log");
        const auto start = bench_process::Clock::now();
        const bool ok = bench_process::run(
            {program.string(), "--gtest_filter=" + r.filter, "--gtest_also_run_disabled_tests"}, out.string());
        std::printf("%-32s %8.1f s  %s\n", r.what, bench_process::seconds_since(start), ok ? "no difference" : "FAILED");
        if (!ok) {
            ++failed;
            // The exerciser's report: its seed and operation, and the
            // operations before it.
            std::ifstream in(out);
            int left = 0;
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("seed ", 0) == 0) left = 11;
                if (left > 0 && left--) std::printf("  %s\n", line.c_str());
            }
        }
    }
    return failed == 0 ? 0 : 1;
}

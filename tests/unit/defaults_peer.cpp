// A second process writing user defaults, for tests/unit/defaults_test.cpp:
//   defaults_peer <file> keys <prefix> <count>   sets <prefix><i> = i for each i
//   defaults_peer <file> churn <ready-file>      rewrites one large key forever,
//                                                creating <ready-file> after the
//                                                first write (the test kills it)
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "platform/defaults/defaults.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    orbisk::defaults::Defaults defaults{std::string(argv[1])};
    std::string mode = argv[2];
    if (mode == "keys" && argc == 5) {
        int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i) {
            if (!defaults.set(std::string(argv[3]) + std::to_string(i), std::int64_t{i})) return 1;
        }
        return 0;
    }
    if (mode == "churn") {
        for (std::int64_t round = 0;; ++round) {
            // A value large enough that a write takes many system calls.
            std::string big(256 * 1024, static_cast<char>('a' + round % 26));
            if (!defaults.set("big", big) || !defaults.set("round", round)) return 1;
            if (round == 0) {
                int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (fd >= 0) ::close(fd);
            }
        }
    }
    return 2;
}

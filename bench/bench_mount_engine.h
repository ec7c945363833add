// The engine in its mounted mode (`kvfs --mount <drive> --foreground`) for
// the benchmarks: started with its secret on standard input and its output
// in a log file; and a wait for its folder to show an object.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bench_stack.h"

namespace bench_stack {

// Starts the engine of `drive`; its secret goes through a pipe kept open in
// `*secret_pipe` (the caller closes it after stopping the engine).
inline pid_t start_mounted_engine(const fs::path& log, int* secret_pipe, const std::string& drive = kDrive) {
    int in[2];
    if (::pipe(in) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv{(build_dir() / "bin/kvfs").string(), "--mount", drive, "--foreground"};
    std::vector<char*> args = c_args(argv);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (rc != 0) {
        ::close(in[1]);
        return -1;
    }
    const std::string line = kSecret + "\n";
    if (::write(in[1], line.data(), line.size()) < 0) std::perror("secret");
    *secret_pipe = in[1];
    return pid;
}

// Waits (30 s at most) until `file` shows `size` bytes; false when it does not.
inline bool wait_for_size(const fs::path& file, size_t size) {
    struct stat st {};
    for (int i = 0; i < 600; ++i) {
        if (::stat(file.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == size) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

} // namespace bench_stack

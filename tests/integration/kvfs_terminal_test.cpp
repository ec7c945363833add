// The engine program as a user runs it from a terminal or a script, through
// real mounts in a temporary home: a drive whose server cannot be reached
// mounts nothing (or, with a cache, mounts it read-only); the background
// engine (no --foreground) on a pseudo-terminal against moto: the secret is
// typed with echo off, Ctrl-C before the mount ends both processes, a mounted
// background engine outlives the command that started it and ends on
// `kvfs --unmount` and on SIGTERM; a terminal gets sentences, not message
// lines (unless --machine); the unmount stores what waits (or leaves
// it with --now), names the programs that keep the folder busy and detaches
// it with --lazy; `kvfs --status` says what waits.
#include "integration/kvfs_terminal.h"

namespace {

using namespace kvfs_terminal;

// Without a cache there is nothing to show: the mount fails at once, with
// the reason, whether it would have gone to the background or not.
TEST_F(KvfsTerminal, ADriveWhoseServerCannotBeReachedMountsNothing) {
    const std::string server = "http://127.0.0.1:" + std::to_string(closed_port());
    write_drive(server);
    secret_in_file();
    for (const bool foreground : {false, true}) {
        SCOPED_TRACE(foreground ? "--foreground" : "in the background");
        std::vector<std::string> args{"--mount", id};
        if (foreground) args.push_back("--foreground");
        const Ran r = run(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("Cannot reach " + server + ": Couldn't connect to server"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Nothing is mounted"), std::string::npos) << r.err;
        EXPECT_FALSE(mounted());
        const pid_t engine = engine_pid();
        EXPECT_TRUE(engine == 0 || wait_until([&] { return !alive(engine); }, 10s));
    }
}

// Mistakes are said at once, before any secret is asked for.
TEST_F(KvfsTerminal, MistakesAreSaidBeforeAnything) {
    const struct {
        const char* what;
        std::string host;
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {"unmount of a drive not mounted", "http://127.0.0.1:9", {"--unmount", "termdrive"},
         "The drive Term Drive is not mounted."},
        {"a record with no server", "", {"--mount", "termdrive"}, "names no server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_drive(c.host);
        std::vector<std::string> argv{kvfs_path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Terminal terminal(argv);
        ASSERT_TRUE(terminal.started());
        EXPECT_EQ(terminal.ended(30s), 1) << terminal.output();
        EXPECT_NE(terminal.output().find(c.said), std::string::npos) << terminal.output();
        EXPECT_EQ(terminal.output().find("typing is not shown"), std::string::npos) << terminal.output();
        EXPECT_FALSE(mounted());
    }
}

TEST_F(BackgroundEngine, CtrlCBeforeTheMountEndsBothProcesses) {
    auto terminal = start_asking();
    ASSERT_TRUE(terminal && terminal->started());
    ASSERT_NE(terminal->output().find("(typing is not shown): "), std::string::npos) << terminal->output();
    const pid_t engine = engine_pid();
    ASSERT_GT(engine, 0);
    EXPECT_TRUE(alive(engine));
    terminal->type("\x03"); // the terminal's interrupt key
    EXPECT_EQ(terminal->ended(30s), 1) << terminal->output();
    EXPECT_TRUE(wait_until([&] { return !alive(engine); }, 30s)) << "the background engine still runs";
    EXPECT_FALSE(mounted());
    EXPECT_NE(terminal->output().find("Stopped before the drive was mounted."), std::string::npos)
        << terminal->output();
}

TEST_F(BackgroundEngine, UnmountAndSigtermEndAMountedBackgroundEngine) {
    struct Case {
        const char* what;
        bool by_unmount;
    } cases[] = {{"kvfs --unmount", true}, {"SIGTERM", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto terminal = start_asking();
        ASSERT_TRUE(terminal && terminal->started());
        const pid_t engine = engine_pid();
        ASSERT_GT(engine, 0) << terminal->output();
        mount_with(*terminal);
        ASSERT_TRUE(alive(engine));
        if (c.by_unmount) {
            EXPECT_EQ(kvfs({"--unmount", id}), 0);
        } else {
            ASSERT_EQ(::kill(engine, SIGTERM), 0);
        }
        EXPECT_TRUE(wait_until([&] { return !alive(engine); }, 60s)) << "the background engine still runs";
        EXPECT_TRUE(wait_until([&] { return !mounted(); }, 10s));
    }
}

// A terminal gets sentences: the drive's message lines go to the log, unless
// --machine asks for them there; a secret shows in neither.
TEST_F(BackgroundEngine, ATerminalGetsSentencesAndMachineLinesOnlyWhenAsked) {
    for (const bool machine : {false, true}) {
        SCOPED_TRACE(machine ? "--machine" : "a terminal");
        auto terminal = start_asking(machine ? std::vector<std::string>{"--machine"} : std::vector<std::string>{});
        ASSERT_TRUE(terminal && terminal->started());
        mount_with(*terminal);
        const std::string shown = terminal->output();
        if (machine) {
            EXPECT_NE(shown.find("termdrive:KESTRUNE_AUTH_PASSWORD:AKIDTERM"), std::string::npos) << shown;
        } else {
            EXPECT_EQ(shown.find("KESTRUNE_"), std::string::npos) << shown;
            EXPECT_NE(read_file(support / "kvfs.log").find("KESTRUNE_AUTH_PASSWORD"), std::string::npos);
        }
        EXPECT_EQ(read_file(support / "kvfs.log").find(kSecret), std::string::npos) << "the secret reached the log";
        EXPECT_EQ(kvfs({"--unmount", id}), 0);
        EXPECT_TRUE(wait_until([&] { return !mounted(); }, 10s));
    }
}

// A drive whose top level an earlier mount listed is shown from its cache
// when the server cannot be reached: read-only, said in one line.
TEST_F(BackgroundEngine, AnUnreachableDriveWithACacheMountsReadOnly) {
    mount_from_file();
    ASSERT_EQ(kvfs({"--unmount", id}), 0);
    ASSERT_TRUE(wait_until([&] { return !mounted(); }, 10s));

    const std::string server = "http://127.0.0.1:" + std::to_string(closed_port());
    write_drive(server);
    const Ran r = run({"--mount", id});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Cannot reach " + server), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("mounted read-only, from its cache"), std::string::npos) << r.err;
    EXPECT_EQ(list_dir(mnt).count("termbucket"), 1u);
    const int fd = ::open((mnt / "termbucket" / "new.txt").c_str(), O_CREAT | O_WRONLY, 0600);
    const int error = errno;
    EXPECT_LT(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(error, EROFS) << std::strerror(error);
    EXPECT_EQ(kvfs({"--unmount", id}), 0);
    EXPECT_TRUE(wait_until([&] { return !mounted(); }, 10s));
}

// A mount started by a command that has ended stays; the unmount stores
// every change that waits before it returns, or, with --now, leaves them
// for the next mount and says how many; `kvfs --status` says so too.
TEST_F(BackgroundEngine, UnmountStoresWhatWaitsUnlessToldNow) {
    const struct {
        const char* what;
        bool now;
        std::size_t size;
    } cases[] = {{"kvfs --unmount", false, 20u << 20}, {"kvfs --unmount --now", true, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string key = std::string(c.now ? "later" : "big") + ".bin";
        mount_from_file();
        const pid_t engine = engine_pid();
        if (!c.now) {
            // The command that mounted has ended; the guard of a foreground
            // mount would have unmounted within a few seconds by now.
            EXPECT_FALSE(wait_until([&] { return !mounted(); }, 6s)) << "the detached mount went with its starter";
        }
        const std::string data = orbisk_test::pattern_bytes(c.size, 7);
        {
            std::ofstream out(mnt / "termbucket" / key, std::ios::binary);
            out << data;
        }
        std::vector<std::string> args{"--unmount", id};
        if (c.now) args.push_back("--now");
        const Ran r = run(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(alive(engine));
        EXPECT_FALSE(mounted());
        if (!c.now) {
            EXPECT_EQ(stored_size(key), static_cast<long>(data.size())) << "the unmount returned before the file was stored";
            continue;
        }
        EXPECT_NE(r.out.find("1 change waits for the next mount of Term Drive."), std::string::npos) << r.out;
        EXPECT_EQ(stored_size(key), -1);
        const Ran status = run({"--status"});
        EXPECT_EQ(status.status, 0);
        EXPECT_EQ(status.out, "Term Drive (termdrive): not mounted\n  1 change waits for the next mount\n");
        // The next mount stores it.
        mount_from_file();
        EXPECT_TRUE(wait_until([&] { return stored_size(key) == static_cast<long>(data.size()); }, 60s));
        EXPECT_EQ(kvfs({"--unmount", id}), 0);
    }
}

// A program inside the folder keeps it busy: the unmount says so at once,
// naming it, and --lazy detaches the folder; the engine ends once the
// program has left.
TEST_F(BackgroundEngine, ABusyFolderIsNamedAndLazyDetachesIt) {
    mount_from_file();
    const pid_t engine = engine_pid();
    const pid_t holder = ::fork();
    if (holder == 0) {
        if (::chdir(mnt.c_str()) != 0) ::_exit(1);
        ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(wait_until([&] { return fs::read_symlink("/proc/" + std::to_string(holder) + "/cwd") == mnt; }, 10s));

    const auto started = std::chrono::steady_clock::now();
    const Ran busy = run({"--unmount", id});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("is busy: sleep (process " + std::to_string(holder) + ")"), std::string::npos) << busy.err;
    EXPECT_NE(busy.err.find("--lazy"), std::string::npos) << busy.err;
    EXPECT_TRUE(mounted());
    EXPECT_TRUE(alive(engine));

    const Ran lazy = run({"--unmount", id, "--lazy"});
    EXPECT_EQ(lazy.status, 0) << lazy.out << lazy.err;
    EXPECT_FALSE(mounted());
    ::kill(holder, SIGTERM);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(wait_until([&] { return !alive(engine); }, 30s)) << "the engine still runs after its folder was left";
}

// `kvfs --status` per drive, and the status lines in the engine's log.
TEST_F(BackgroundEngine, StatusSaysWhetherMountedAndUpToDate) {
    const Ran before = run({"--status"});
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(before.out, "Term Drive (termdrive): not mounted\n");
    mount_from_file();
    std::ofstream(mnt / "termbucket" / "status.txt") << "status";
    const std::string up = "Term Drive (termdrive): mounted at " + mnt.string() + "\n  Up to date\n";
    std::string shown;
    EXPECT_TRUE(wait_until([&] { shown = run({"--status", id}).out; return shown == up; }, 30s)) << shown;
    EXPECT_NE(read_file(support / "kvfs.log").find("termdrive: Up to date"), std::string::npos);
    const Ran unknown = run({"--status", "nosuch"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("Cannot find the drive named: nosuch"), std::string::npos) << unknown.err;
    EXPECT_EQ(kvfs({"--unmount", id}), 0);
}

} // namespace

// The C entry points: starting and stopping engines with the stop-flag
// handshake, restarts, the connection test's input handling, and the prompt
// exchange (one question at a time, refusals, bounded waits).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "engine/kvfs_lib.h"
#include "platform/clock/clock.h"
#include "engine/ruredevi.h"
#include "support/test_support.h"
#include "engine/tarnwell.h"

using namespace std::chrono_literals;

namespace {

// A scripted engine: records what it was started with and when it started and
// ended, and serves through the command-server stand-in unless told to ignore
// the stop flag until released.
struct Script {
    // Guards the records below, which engine threads fill while the test reads them. Tests set
    // options such as ignore_stop without it, but only before their first startup, when no engine
    // is running.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<std::vector<std::string>> argvs;
    // Borrowed pointers to the stop flags, in the order of the starts: flags[i] and argvs[i]
    // belong to the same engine.
    std::vector<std::atomic<int>*> flags;
    bool ignore_stop = false;
    // Matters only together with ignore_stop: it is what lets such an engine return.
    bool released = false;
    bool ask_passphrase = false; // the first start asks for a key passphrase before serving
    std::chrono::milliseconds linger{0}; // time between seeing the stop and acknowledging it

    // The script is a global and outlives each test, so SetUp has to clear what the previous test
    // left.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
        argvs.clear();
        flags.clear();
        ignore_stop = false;
        released = false;
        ask_passphrase = false;
        linger = 0ms;
    }
    void event(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
        changed.notify_all();
    }
    // Returns true once at least n events exist, including those recorded before the call, and
    // false after 10 seconds.
    bool wait_for_events(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return events.size() >= n; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};
Script script;

// Stands in for the engine's entry function. It records the start, then asks a question, ignores
// the stop or serves, depending on the script. A stop flag reads 0 while running, 1 once a stop is
// asked for and 2 when the engine has acknowledged it.
int scripted_engine(int argc, char** argv, std::atomic<int>* quit) {
    int n = 0;
    bool ignore = false;
    bool ask = false;
    std::chrono::milliseconds linger{0};
    {
        // The options are copied under the lock and used after it is released: event() takes the
        // same mutex, and the engine may block for a long time.
        std::lock_guard<std::mutex> lock(script.mutex);
        script.argvs.emplace_back(argv, argv + argc);
        script.flags.push_back(quit);
        n = static_cast<int>(script.argvs.size());
        ignore = script.ignore_stop;
        // Only start 1 asks, so the engine started by a restart serves normally.
        ask = script.ask_passphrase && n == 1;
        linger = script.linger;
    }
    script.event("start " + std::to_string(n));
    if (ask) {
        // argv[2] is the drive's id, as the arguments begin with "kvfs", "--mount" and the id.
        const kvfs_prompt::Answer answer = Ruredevi::request_key_passphrase(argv[2], "/k");
        script.event(answer.outcome == kvfs_prompt::Outcome::cancelled ? "question cancelled" : "question ended");
        quit->store(2);
    } else if (ignore) {
        // This branch never stores 2, so to a waiting stop the engine looks as if it had not
        // reacted.
        std::unique_lock<std::mutex> lock(script.mutex);
        script.changed.wait(lock, [] { return script.released; });
    } else {
        run_command_server(nullptr, nullptr, {}, quit);
        // Delays only the acknowledgement, so a test can stretch the time between the request to
        // stop and the 2.
        std::this_thread::sleep_for(linger);
        quit->store(2);
    }
    // Recorded after the flag became 2. A test that has seen the 2 must still wait for the engines
    // to be idle, or for the event itself, before it compares the events.
    script.event("end " + std::to_string(n));
    return 0;
}

std::mutex seen_mutex;
std::vector<std::string> seen;
// Prompt callback that only records. It can be called on an engine's thread, hence the mutex, and
// the text is taken by its length.
void collect(const char* text, unsigned long length) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.emplace_back(text, length);
}

class Engines : public ::testing::Test {
protected:
    void SetUp() override {
        script.reset();
        kvfs_engines::set_engine_entry(&scripted_engine);
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.clear();
        }
        setPromptCallback(&collect);
    }
    // Ends whatever engines a test left running, in both ways they can wait: `released` frees
    // those that ignore the stop, and the flag ends those that serve.
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(script.mutex);
            script.released = true;
            for (std::atomic<int>* flag : script.flags) {
                int zero = 0;
                // Only 0 becomes 1, so an engine that has already acknowledged keeps its 2. A
                // failed exchange overwrites `zero`, which is why each flag gets a new one.
                flag->compare_exchange_strong(zero, 1);
                flag->notify_all(); // the command server sleeps on it
            }
            script.changed.notify_all();
        }
        // Must come before the entry and the callback are taken away, as running engines still use
        // both as well as the script.
        EXPECT_TRUE(kvfs_engines::wait_until_idle(20s));
        kvfs_engines::set_engine_entry(nullptr);
        setPromptCallback(nullptr);
    }
    // A drive's flag can still be read after its engine ended, so an id used twice would meet the
    // state of an earlier test.
    static std::string unique_id(const char* base) {
        static int counter = 0;
        return std::string(base) + "-" + std::to_string(++counter);
    }
    // Looks every 10 ms in real time, for about 10 seconds at least, whatever clock the test has
    // installed.
    static bool wait_flag(const std::string& id, int value) {
        for (int i = 0; i < 1000; ++i) {
            if (kvfs_engines::stop_flag(id) == value) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

} // namespace

TEST_F(Engines, StartupRunsTheEngineWithTheApplicationsArgumentsAndShutdownStopsIt) {
    std::string id = unique_id("drive");
    startup(id.c_str());
    ASSERT_TRUE(script.wait_for_events(1));
    // The id stands at index 2, where the scripted engine looks for it.
    EXPECT_EQ(script.argvs[0], (std::vector<std::string>{"kvfs", "--mount", id, "--foreground", "--tarnwell"}));
    EXPECT_EQ(kvfs_engines::stop_flag(id), 0);

    const auto before = std::chrono::steady_clock::now();
    shutdownDrive(id.data());
    ASSERT_TRUE(wait_flag(id, 2));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s); // the loop checks every 200 ms
    ASSERT_TRUE(kvfs_engines::wait_until_idle(10s));
    EXPECT_EQ(script.snapshot(), (std::vector<std::string>{"start 1", "end 1"}));

    // A second stop after the engine finished keeps the flag at 2 and ends at once.
    shutdownDrive(id.data());
    ASSERT_TRUE(kvfs_engines::wait_until_idle(10s));
    EXPECT_EQ(kvfs_engines::stop_flag(id), 2);
}

TEST_F(Engines, AStoppedDriveEndsItsPendingPassphraseQuestionAtOnce) {
    script.ask_passphrase = true; // nobody answers: the collecting callback only records
    std::string id = unique_id("asking");
    startup(id.c_str());
    // Once the question has reached the callback, the engine is waiting for its answer, so the
    // stop below meets a pending question.
    ASSERT_TRUE(orbisk_test::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(seen_mutex);
            return seen.size() == 1;
        },
        10s));
    {
        std::lock_guard<std::mutex> lock(seen_mutex);
        EXPECT_EQ(seen[0], id + ":key_passphrase:/k");
    }

    const auto before = std::chrono::steady_clock::now();
    shutdownDrive(id.data());
    ASSERT_TRUE(script.wait_for_events(3));
    // Woken by the stop itself, not by the question's next look at the slot.
    EXPECT_LT(std::chrono::steady_clock::now() - before, kvfs_prompt::kPollInterval);
    EXPECT_EQ(script.snapshot(), (std::vector<std::string>{"start 1", "question cancelled", "end 1"}));
    ASSERT_TRUE(kvfs_engines::wait_until_idle(10s));
    // A late answer to the withdrawn question is dropped.
    promptReply("too late");
    // With a limit of 0 ms this question would pick up an answer left in the slot; timing out
    // shows that there is none.
    EXPECT_EQ(kvfs_prompt::ask("other:key_passphrase:/k", 0ms).outcome, kvfs_prompt::Outcome::timed_out);
}

TEST_F(Engines, ARestartEndsTheOldEnginesQuestionWaitingForItsTurn) {
    script.ask_passphrase = true;
    std::string id = unique_id("turn");
    // Held through a pointer so that the turn can be given back in the middle of the test.
    auto held = std::make_unique<kvfs_prompt::Turn>(10s); // another drive's question holds the turn
    ASSERT_TRUE(held->acquired());
    startup(id.c_str());
    ASSERT_TRUE(script.wait_for_events(1));
    // The restart puts the new start in the table at once; the old engine's
    // question still ends, through the start its own thread runs.
    restartDrive(id.data());
    // "start 2" can only appear after the old engine ended, so four events mean that the waiting
    // question was given up although the turn was still taken.
    ASSERT_TRUE(script.wait_for_events(4));
    EXPECT_EQ(script.snapshot(), (std::vector<std::string>{"start 1", "question cancelled", "end 1", "start 2"}));
    held.reset();
    std::lock_guard<std::mutex> lock(seen_mutex);
    EXPECT_TRUE(seen.empty()); // the question never reached the application
}

TEST_F(Engines, ShutdownOfADriveNeverStartedDoesNothing) {
    std::string id = unique_id("never");
    shutdownDrive(id.data());
    EXPECT_EQ(kvfs_engines::active_threads(), 0);
    // -1 means that the table has no entry for this id. The null ids below must be accepted
    // without any effect.
    EXPECT_EQ(kvfs_engines::stop_flag(id), -1);
    shutdownDrive(nullptr);
    startup(nullptr);
}

TEST_F(Engines, TwoStartsOfOneIdLeaveOnlyTheSecondInTheTable) {
    std::string id = unique_id("twice");
    startup(id.c_str());
    ASSERT_TRUE(script.wait_for_events(1));
    startup(id.c_str());
    ASSERT_TRUE(script.wait_for_events(2));
    shutdownDrive(id.data());
    ASSERT_TRUE(wait_flag(id, 2));
    std::lock_guard<std::mutex> lock(script.mutex);
    ASSERT_EQ(script.flags.size(), 2u);
    // The second start took over the id's entry, so the stop reached only that one. The first
    // engine still serves and is ended by TearDown through its recorded flag.
    EXPECT_EQ(script.flags[0]->load(), 0); // the first engine was not asked
    EXPECT_EQ(script.flags[1]->load(), 2);
}

TEST_F(Engines, StopOfAnEngineThatNeverAcknowledgesGivesUpAfterItsBound) {
    // The stop's waits are counted by this clock instead of taking real time, so the whole bound
    // can be checked in a short test.
    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped(clock);
    script.ignore_stop = true;
    std::string id = unique_id("stuck");
    startup(id.c_str());
    ASSERT_TRUE(script.wait_for_events(1));
    shutdownDrive(id.data());
    // The only running threads left are the engine (blocked) and its stop thread.
    for (int i = 0; i < 1000 && kvfs_engines::active_threads() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(kvfs_engines::active_threads(), 1);
    EXPECT_EQ(clock.slept(), kvfs_engines::kStopChecks * kvfs_engines::kStopCheckInterval);
    // The flag stays at 1: a stop was asked for but never acknowledged.
    EXPECT_EQ(kvfs_engines::stop_flag(id), 1);
}

TEST_F(Engines, StopOfAnEngineThatEndedEarlyDoesNotWaitForIt) {
    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped(clock);
    // This engine returns without touching its flag, so the stop can never see a 2. It has to
    // notice that the engine has ended, or it would use up its whole bound.
    kvfs_engines::set_engine_entry([](int, char**, std::atomic<int>*) { return 1; }); // like a drive that failed
    std::string id = unique_id("failed");
    startup(id.c_str());
    ASSERT_TRUE(kvfs_engines::wait_until_idle(10s));
    shutdownDrive(id.data());
    ASSERT_TRUE(kvfs_engines::wait_until_idle(10s));
    EXPECT_LT(clock.slept(), 1s);
    EXPECT_EQ(kvfs_engines::stop_flag(id), 1);
}

TEST_F(Engines, RestartStartsTheNewEngineOnlyAfterTheOldOneFinished) {
    script.linger = 150ms; // the old engine takes a while to close its port
    std::string id = unique_id("restart");
    startup(id.c_str());
    ASSERT_TRUE(script.wait_for_events(1));
    restartDrive(id.data());
    // The third event is the new engine's start; it has to follow "end 1" even though the old
    // engine takes 150 ms to acknowledge.
    ASSERT_TRUE(script.wait_for_events(3));
    EXPECT_EQ(script.snapshot(), (std::vector<std::string>{"start 1", "end 1", "start 2"}));
    // The id now leads to the new start's flag, which is 0, and no longer to the old one's 2.
    EXPECT_EQ(kvfs_engines::stop_flag(id), 0);
    shutdownDrive(id.data());
    ASSERT_TRUE(wait_flag(id, 2));
}

TEST_F(Engines, RestartOfADriveNeverStartedStartsIt) {
    std::string id = unique_id("cold");
    // There is no old engine to wait for, so this acts like a plain startup.
    restartDrive(id.data());
    ASSERT_TRUE(script.wait_for_events(1));
    shutdownDrive(id.data());
    ASSERT_TRUE(wait_flag(id, 2));
}

TEST_F(Engines, AStopDuringARestartKeepsTheNewEngineFromStarting) {
    script.ignore_stop = true; // the old engine holds on until released
    std::string id = unique_id("interrupted");
    startup(id.c_str());
    ASSERT_TRUE(script.wait_for_events(1));
    restartDrive(id.data());
    // The restart has already put its new start into the table, so this stop marks that one while
    // the old engine is still blocked.
    shutdownDrive(id.data()); // reaches the restart's new start
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.released = true;
        // The scripted engine does not acknowledge when it ignores stops, so the test stores the 2
        // for it. This lets the restart go on to the point where it must notice its own stop.
        script.flags[0]->store(2);
        script.changed.notify_all();
    }
    ASSERT_TRUE(kvfs_engines::wait_until_idle(10s));
    EXPECT_EQ(script.snapshot(), (std::vector<std::string>{"start 1", "end 1"}));
    // The new start was asked to stop and never ran, so nobody turned its 1 into a 2.
    EXPECT_EQ(kvfs_engines::stop_flag(id), 1);
}

TEST_F(Engines, ARestartWhoseOldEngineNeverStopsReportsAFailure) {
    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped(clock);
    script.ignore_stop = true;
    std::string id = unique_id("wedged");
    startup(id.c_str());
    ASSERT_TRUE(script.wait_for_events(1));
    restartDrive(id.data());
    // Waits until the restart has given up; the one thread left is the old engine, still blocked.
    for (int i = 0; i < 1000 && kvfs_engines::active_threads() > 1; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard<std::mutex> lock(seen_mutex);
    ASSERT_EQ(seen.size(), 1u);
    // The failure goes to the application through the prompt callback as id, kind and text,
    // separated by colons.
    EXPECT_EQ(seen[0], id + ":KESTRUNE_CONNECT_FAILURE:The drive's previous engine did not stop");
    EXPECT_EQ(script.snapshot().size(), 1u); // no second engine
}

TEST_F(Engines, TheRealEngineOfAnUnknownDriveEndsWithoutAMessage) {
    orbisk_test::TempDir home;
    const char* old_data = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer from getenv; afterwards old_data only tells
    // whether the variable was set.
    const std::string saved = old_data ? old_data : "";
    setenv("XDG_DATA_HOME", home.str().c_str(), 1);
    // Null brings back the real engine in place of the scripted one. The new, empty data folder
    // has no record of this drive.
    kvfs_engines::set_engine_entry(nullptr);
    std::string id = unique_id("unknown");
    startup(id.c_str());
    ASSERT_TRUE(kvfs_engines::wait_until_idle(10s));
    // The engine ended by itself and nobody asked it to stop, so the flag was never changed.
    EXPECT_EQ(kvfs_engines::stop_flag(id), 0);
    std::lock_guard<std::mutex> lock(seen_mutex);
    EXPECT_TRUE(seen.empty());
    if (old_data) setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
}

// The first two inputs are not JSON objects, and the third holds a number where the record wants
// text. Each result belongs to the caller and is given back with kvfs_free_string.
TEST(TestConnection, InputThatIsNoRecordGivesAnErrorText) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"not json", "Invalid connection record: not a JSON object"},
        {"[1, 2]", "Invalid connection record: not a JSON object"},
        {R"({"host": "h", "port": 22})", "Invalid connection record: \"port\" is not text"},
    };
    for (const auto& [input, expected] : cases) {
        char* result = test_connection(input, "secret");
        ASSERT_NE(result, nullptr);
        EXPECT_STREQ(result, expected);
        kvfs_free_string(result);
    }
    // Null arguments must still give a text that can be freed; what it says is left open.
    char* result = test_connection(nullptr, nullptr);
    ASSERT_NE(result, nullptr);
    kvfs_free_string(result);
}

TEST(TestConnection, StorageClassesAreDroppedBeforeTheRecordIsChecked) {
    // Only "bucketStorageClasses" holds an object; once removed the record converts.
    char* result = test_connection(R"({"host": "127.0.0.1:1", "username": "AK",
                                      "bucketStorageClasses": {"b": "GLACIER"}})",
                                   "secret");
    ASSERT_NE(result, nullptr);
    // Only the record error is ruled out, because the text of the connection attempt itself
    // depends on the machine.
    EXPECT_EQ(std::string(result).find("Invalid connection record"), std::string::npos) << result;
    kvfs_free_string(result);
}

namespace {

// Callbacks for the prompt exchange.
std::mutex asked_mutex;
std::condition_variable asked_changed;
std::vector<std::string> asked;
// Null means that answer_at_once does not reply at all; an empty text is a reply, and it counts as
// a refusal.
const char* sync_answer = nullptr;

// Replies from inside the callback, while the asking call is still sending its question, so that
// answer has to be kept for the wait that follows. The lock is released before the reply.
void answer_at_once(const char* text, unsigned long length) {
    {
        std::lock_guard<std::mutex> lock(asked_mutex);
        asked.emplace_back(text, length);
    }
    if (sync_answer) promptReply(sync_answer);
}

// Records the question and wakes the test thread, which gives the answers itself.
void remember(const char* text, unsigned long length) {
    std::lock_guard<std::mutex> lock(asked_mutex);
    asked.emplace_back(text, length);
    asked_changed.notify_all();
}

class Prompts : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(asked_mutex);
        asked.clear();
        sync_answer = nullptr;
    }
    void TearDown() override { setPromptCallback(nullptr); }
};

} // namespace

TEST_F(Prompts, AnswersRefusalsAndTimeOuts) {
    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped(clock);
    setPromptCallback(&answer_at_once);

    sync_answer = "passphrase";
    kvfs_prompt::Answer a = Ruredevi::request_key_passphrase("driveA", "/home/u/.ssh/id_rsa");
    EXPECT_EQ(a.outcome, kvfs_prompt::Outcome::answered);
    EXPECT_EQ(a.text, "passphrase");

    sync_answer = ""; // an empty (cancelled) answer is a refusal, not a wait
    a = Ruredevi::request_key_passphrase("driveA", "/k");
    EXPECT_EQ(a.outcome, kvfs_prompt::Outcome::refused);
    EXPECT_EQ(a.text, "");
    // Neither the answer nor the refusal made the asking thread sleep.
    EXPECT_EQ(clock.slept(), 0ms);

    sync_answer = nullptr; // nobody answers: the wait is bounded
    a = Ruredevi::request_key_passphrase("driveA", "/k");
    EXPECT_EQ(a.outcome, kvfs_prompt::Outcome::timed_out);
    // The two earlier questions slept for 0 ms, so the whole sum belongs to this one.
    EXPECT_EQ(clock.slept(), kvfs_prompt::kAnswerLimit);

    std::lock_guard<std::mutex> lock(asked_mutex);
    EXPECT_EQ(asked, (std::vector<std::string>{"driveA:key_passphrase:/home/u/.ssh/id_rsa", "driveA:key_passphrase:/k",
                                               "driveA:key_passphrase:/k"}));
}

TEST_F(Prompts, AnAnswerGivenWhileNothingIsAskedAnswersNoLaterQuestion) {
    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped(clock);
    setPromptCallback(&answer_at_once);
    // No question is open, so this text must be dropped. sync_answer is null after SetUp, so the
    // question below gets no other answer.
    promptReply("stale");
    kvfs_prompt::Answer a = kvfs_prompt::ask("d:key_passphrase:/k", 10s);
    EXPECT_EQ(a.outcome, kvfs_prompt::Outcome::timed_out);
}

TEST_F(Prompts, WithoutACallbackNobodyCanAnswer) {
    setPromptCallback(nullptr);
    // The outcome is a refusal and not a time-out: with nobody to ask there is nothing to wait
    // for.
    EXPECT_EQ(kvfs_prompt::ask("d:key_passphrase:/k").outcome, kvfs_prompt::Outcome::refused);
    PromptUser("nobody hears this"); // sends nothing, does not crash
}

TEST_F(Prompts, TheQuestionCarriesTheAskingDrivesIdNotTheLastStartedOne) {
    setPromptCallback(&answer_at_once);
    sync_answer = "x";
    // The installed bridge carries another drive's id; a question that took its id from there
    // would begin with "lastDrive".
    install_bridge(std::make_unique<Ruredevi>("/m", "lastDrive", nullptr, ""));
    Ruredevi::request_key_passphrase("askingDrive", "/k");
    std::lock_guard<std::mutex> lock(asked_mutex);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "askingDrive:key_passphrase:/k");
}

TEST_F(Prompts, OneQuestionAtATimeEachGetsItsOwnAnswer) {
    setPromptCallback(&remember);
    kvfs_prompt::Answer first, second;
    std::thread a([&] { first = kvfs_prompt::ask("A:key_passphrase:/a", 30s); });
    {
        // B may start only once A's question is out, so that A surely has the turn.
        std::unique_lock<std::mutex> lock(asked_mutex);
        ASSERT_TRUE(asked_changed.wait_for(lock, 10s, [] { return asked.size() == 1; }));
    }
    std::thread b([&] { second = kvfs_prompt::ask("B:key_passphrase:/b", 30s); });
    // Gives B time to send its question too early, if it were going to.
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard<std::mutex> lock(asked_mutex);
        EXPECT_EQ(asked.size(), 1u); // B waits for its turn
    }
    // A reply names no drive and goes to the question now open, which is why only one may be open
    // at a time.
    promptReply("for A");
    {
        std::unique_lock<std::mutex> lock(asked_mutex);
        ASSERT_TRUE(asked_changed.wait_for(lock, 10s, [] { return asked.size() == 2; }));
        EXPECT_EQ(asked[1], "B:key_passphrase:/b");
    }
    // Sent only after B's question was seen; an earlier reply would find no open question of B and
    // be lost.
    promptReply("for B");
    // The threads write `first` and `second`, so both must be joined before the answers are read.
    a.join();
    b.join();
    EXPECT_EQ(first.text, "for A");
    EXPECT_EQ(second.text, "for B");
}

TEST_F(Prompts, PromptUserSendsTheTextsBytes) {
    setPromptCallback(&remember);
    // The length 8 keeps the zero byte and "nul"; the text must arrive whole instead of ending at
    // the zero.
    PromptUser(std::string("with\0nul", 8));
    std::lock_guard<std::mutex> lock(asked_mutex);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::string("with\0nul", 8));
}

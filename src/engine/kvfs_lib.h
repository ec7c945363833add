// The engine's surface towards the application: the C entry points that start,
// stop, restart and test drives, register the callback through which engines
// talk back, and answer the engines' questions. Owns the per-drive stop flags
// and their table (quitMap), and the process-wide prompt turn and reply slot.
//
// Stop-flag values: 0 running, 1 stop requested, 2 engine finished (its command
// server has returned and its port is closed).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "core/status_sink.h"

struct RepoObject;

extern "C" {
// Starts the drive's engine on a detached thread; returns at once.
void startup(const char* driveId);
// Asks the drive's engine to stop; returns at once.
void shutdownDrive(char* driveId);
// Stops the drive's engine and, once it has finished, starts a new one;
// returns at once.
void restartDrive(char* driveId);
// Builds the backend of the record's "type" with the given secret (never
// read from the keychain, never prompted for), signs in and lists the root:
// "success" or the failure text; an unknown type fails. The caller releases
// the text with kvfs_free_string.
char* test_connection(const char* recordJson, const char* secretKey);
// The same; when the service renewed the secret (a rotated refresh token)
// during the test, *renewedSecret receives the new one (else null), which
// the caller releases with kvfs_free_string too.
char* test_connection_renewing(const char* recordJson, const char* secretKey, char** renewedSecret);
void kvfs_free_string(char* text);
// The application's answer to the pending engine question.
void promptReply(const char* reply);
// The callback through which every engine message reaches the application.
void setPromptCallback(void (*callback)(const char* text, unsigned long length));
}

// Exported without a caller.
void PromptUser(const std::string& text);
void shutdown(const char* text);
void updateWorkQueue(std::vector<RepoObject> items);
void connectProgress(std::string text);

// The engine side of the question-and-answer exchange with the application.
// One question is pending at a time in the whole process; the others wait for
// their turn. An answer is taken only while a question is pending, so a late
// answer never answers the next question.
// The answer's type (kvfs_prompt::Answer) is in core/status_sink.h, where the
// layers that ask find it.
namespace kvfs_prompt {

// How long a question waits for its turn and then for its answer.
inline constexpr std::chrono::milliseconds kAnswerLimit{std::chrono::minutes(5)};
// How often a waiting question looks at the reply slot.
inline constexpr std::chrono::milliseconds kPollInterval{std::chrono::seconds(1)};

// Holds the process-wide prompt turn for its life; waits for it at most the
// given time (clock-driven), and not at all once the drive named by
// `drive_id` (if any) is being stopped.
class Turn {
public:
    explicit Turn(std::chrono::milliseconds limit, const std::string& drive_id = std::string());
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    bool acquired() const { return acquired_; }
    // The wait ended because the drive is being stopped.
    bool cancelled() const { return cancelled_; }

private:
    bool acquired_ = false;
    bool cancelled_ = false;
};

// Takes the turn, hands the request text straight to the registered callback
// and waits for promptReply: a non-empty reply is the answer, an empty one a
// refusal, none within the limit a time-out. Without a callback nobody can
// answer, which counts as a refusal. A question of `drive_id` (and one asked
// from an engine's own thread) ends as cancelled as soon as that drive is
// asked to stop, also while it waits for its turn.
Answer ask(const std::string& request, std::chrono::milliseconds limit = kAnswerLimit,
           const std::string& drive_id = std::string());

} // namespace kvfs_prompt

// Introspection and test seams of the engine table.
namespace kvfs_engines {

// The engine function that startup runs; real_main unless a test replaced it.
using EngineEntry = int (*)(int argc, char** argv, std::atomic<int>* quit);
void set_engine_entry(EngineEntry entry); // null restores real_main

// The stop flag recorded for a drive, or -1 when the drive was never started.
int stop_flag(const std::string& drive_id);
// Engine threads and stop threads still running.
int active_threads();
// Waits (on a condition, at most the given real time) until no engine or stop
// thread runs; true when none does.
bool wait_until_idle(std::chrono::milliseconds limit);

// The stop thread's bound: at most this many checks, this far apart.
inline constexpr int kStopChecks = 50'000;
inline constexpr std::chrono::milliseconds kStopCheckInterval{20};

} // namespace kvfs_engines

// The C entry points of the engine, the table of stop flags (quitMap), the
// engine and stop threads, and the process-wide prompt turn and reply slot.
// Locks: quit_map_mutex and slot_mutex are leaves, never held together: a
// question looks up its drive's start before it takes slot_mutex, and a stop
// request sets its flag before it takes slot_mutex to wake the questions.
#include "engine/kvfs_lib.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "connections/repo_object.h"
#include "core/logging.h"
#include "engine/main_entry.h"
#include "platform/clock/clock.h"
#include "engine/ruredevi.h"

#include "connections/connection.h"
#include "connections/s3_connection.h"
#include "engine/kvfs.h"

namespace {

// One engine start: its stop flag and whether its thread has ended (an engine
// that ends early never sets the flag to 2).
struct EngineRun {
    std::atomic<int> quit{0};
    std::atomic<bool> ended{false};
};

// quitMap: drive id -> the latest start of that drive. Entries are never
// removed; the table lives for the whole process.
std::mutex quit_map_mutex;
std::map<std::string, std::shared_ptr<EngineRun>>& quitMap() {
    static auto* table = new std::map<std::string, std::shared_ptr<EngineRun>>();
    return *table;
}

// Every start's flag stays allocated for the life of the process: an engine
// thread, a stop thread or the application may still hold its address.
std::shared_ptr<EngineRun> new_run() {
    static auto* every_run = new std::vector<std::shared_ptr<EngineRun>>();
    auto run = std::make_shared<EngineRun>();
    std::lock_guard<std::mutex> lock(quit_map_mutex);
    every_run->push_back(run);
    return run;
}

std::shared_ptr<EngineRun> find_run(const std::string& id) {
    std::lock_guard<std::mutex> lock(quit_map_mutex);
    auto it = quitMap().find(id);
    return it == quitMap().end() ? nullptr : it->second;
}

std::atomic<kvfs_engines::EngineEntry> engine_entry{nullptr};

// The start an engine thread runs, so that a question it asks ends when that
// start is stopped, even once a restart has put a newer start in the table.
thread_local std::shared_ptr<EngineRun> this_thread_run;

// Engine and stop threads are detached; this count lets tests wait for them.
std::mutex active_mutex;
std::condition_variable active_changed;
int active_count = 0;

void spawn_detached(std::function<void()> body) {
    {
        std::lock_guard<std::mutex> lock(active_mutex);
        ++active_count;
    }
    auto finish = [] {
        std::lock_guard<std::mutex> lock(active_mutex);
        --active_count;
        active_changed.notify_all();
    };
    try {
        std::thread([body = std::move(body), finish] {
            body();
            finish();
        }).detach();
    } catch (const std::system_error& e) {
        KVLOG("http") << "could not start a thread: " << e.what();
        finish();
    }
}

void run_engine(const std::string& id, const std::shared_ptr<EngineRun>& run) {
    std::vector<std::string> args = {"kvfs", "--mount", id, "--foreground", "--tarnwell"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    kvfs_engines::EngineEntry entry = engine_entry.load();
    if (!entry) entry = &real_main;
    // A stop that was requested before the engine could start (a restart that
    // was stopped again) leaves it unstarted.
    this_thread_run = run;
    if (run->quit.load() == 0) entry(5, argv.data(), &run->quit);
    this_thread_run.reset();
    run->ended.store(true);
}

void start_engine(const std::string& id, std::shared_ptr<EngineRun> run) {
    spawn_detached([id, run] { run_engine(id, run); });
}

void wake_questions();

// Asks the engine to stop; a finished engine's 2 is kept. A question the
// drive has pending, or waiting for its turn, ends at once.
void request_stop(const std::shared_ptr<EngineRun>& run) {
    int expected = 0;
    run->quit.compare_exchange_strong(expected, 1);
    run->quit.notify_all(); // the command server sleeps on the flag
    wake_questions();
}

// Waits for the engine's acknowledgement or its end, at most kStopChecks checks.
bool wait_for_stop(const std::shared_ptr<EngineRun>& run) {
    for (int i = 0; i < kvfs_engines::kStopChecks; ++i) {
        if (run->quit.load() == 2 || run->ended.load()) return true;
        orbisk::clock().sleep_for(kvfs_engines::kStopCheckInterval);
    }
    return run->quit.load() == 2 || run->ended.load();
}

// The reply slot, filled by promptReply only while a question is pending,
// and the process-wide prompt turn. slot_changed is told of a reply, of a
// turn given back and of a stop request.
std::mutex slot_mutex;
std::condition_variable slot_changed;
bool slot_pending = false;
std::optional<std::string> slot_reply;
bool turn_taken = false;

void wake_questions() {
    { std::lock_guard<std::mutex> lock(slot_mutex); }
    slot_changed.notify_all();
}

// The starts whose stop ends a question: the drive's start when the question
// began, and the start of the engine thread asking it.
struct StopWatch {
    std::shared_ptr<EngineRun> drive_run;
    std::shared_ptr<EngineRun> thread_run;
    bool stopping() const {
        return (drive_run && drive_run->quit.load() != 0) || (thread_run && thread_run->quit.load() != 0);
    }
};

StopWatch watch_for(const std::string& drive_id) {
    StopWatch watch;
    if (!drive_id.empty()) watch.drive_run = find_run(drive_id);
    watch.thread_run = this_thread_run;
    return watch;
}

// One step of a question's wait, at most `step`, with slot_mutex held by
// `lock`. Under the system clock it ends early when slot_changed is told;
// under a test clock it is the clock's own sleep, taken unlocked.
void wait_step(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds step) {
    orbisk::Clock& clock = orbisk::clock();
    if (dynamic_cast<orbisk::SystemClock*>(&clock) != nullptr) {
        slot_changed.wait_for(lock, step);
        return;
    }
    lock.unlock();
    clock.sleep_for(step);
    lock.lock();
}

char* copy_for_caller(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// The connection test: the record's own kind of backend (never another
// kind's, so a secret only goes to the service the record names), given the
// secret directly, authorised and asked for its root. Nothing reaches the
// application, and the running engine of the same connection is not touched.
// A refresh token the service renewed meanwhile lands in *renewed.
std::string run_connection_test(const char* recordJson, const char* secretKey, std::string* renewed) {
    nlohmann::json record = nlohmann::json::parse(recordJson ? recordJson : "", nullptr, false);
    if (record.is_discarded() || !record.is_object()) return "Invalid connection record: not a JSON object";
    record.erase("bucketStorageClasses");
    std::map<std::string, std::string> options;
    for (auto it = record.begin(); it != record.end(); ++it) {
        if (!it.value().is_string()) return "Invalid connection record: \"" + it.key() + "\" is not text";
        options[it.key()] = it.value().get<std::string>();
    }
    // The password travels only as the second argument.
    options.erase("password");
    const std::string type = options["type"];
    if (!is_known_connection_type(type)) return "Unknown connection type \"" + type + "\"";
    // As the application's engine runs it, with the engine's SFTP defaults.
    options["tarnwell"] = "true";
    if (type == "sftp") {
        if (options["authMethods"].empty()) options["authMethods"] = "agent,password,keyboard-interactive";
        if (options["private_key_file"].empty()) options["private_key_file"] = "~/.ssh/id_rsa";
        if (options["port"].empty()) options["port"] = "22";
    }
    // Listing the root needs no cache database.
    BackendChoice backend = make_backend(type, nullptr);
    if (!backend.connection) return backend.failure;
    Connection& connection = *backend.connection;
    connection.set_options(options);
    connection.give_secret(secretKey ? secretKey : "");
    connection.finish_setup();
    if (!options["remotePath"].empty()) connection.set_root_id_path(options["remotePath"]);
    connection.ensure_authorization();
    auto renewed_text = [&] {
        if (renewed) *renewed = connection.renewed_secret();
    };
    if (!connection.is_connected()) {
        renewed_text();
        const std::string told = connection.last_failure();
        if (!told.empty()) return told;
        const std::string host = options["host"].empty() ? options["server"] : options["host"];
        return "Could not connect to " + (host.empty() ? type : host);
    }
    // S3's own listing answers with the service's error text.
    if (auto* s3 = dynamic_cast<S3Connection*>(&connection)) {
        const std::string answer = s3->test_connection();
        renewed_text();
        return answer;
    }
    std::vector<RepoObject> scratch;
    const ConnectionResult listed = connection.listdir("/", connection.root_object_id(), scratch);
    renewed_text();
    if (listed.success()) return "success";
    if (!listed.data().empty()) return listed.data();
    const std::string told = connection.last_failure();
    if (!told.empty()) return told;
    switch (listed.error_code()) {
    case kResultNotFound: return "The root folder was not found";
    case kResultForbidden: return "Access to the root folder was refused";
    case kResultNetworkFailure: return "The server could not be reached";
    case kResultServerError: return "The server failed to list the root folder";
    default: return "The root folder could not be listed";
    }
}

} // namespace

extern "C" {

void startup(const char* driveId) {
    if (!driveId) return;
    const std::string id(driveId);
    auto run = new_run();
    {
        std::lock_guard<std::mutex> lock(quit_map_mutex);
        quitMap()[id] = run;
    }
    start_engine(id, run);
}

void shutdownDrive(char* driveId) {
    if (!driveId) return;
    // The look-up and the request happen before returning, so a later start
    // of the same id cannot take the place of the engine this call means.
    std::shared_ptr<EngineRun> run = find_run(driveId);
    if (!run) return;
    request_stop(run);
    spawn_detached([run] { wait_for_stop(run); });
}

void restartDrive(char* driveId) {
    if (!driveId) return;
    const std::string id(driveId);
    auto fresh = new_run();
    std::shared_ptr<EngineRun> old;
    {
        std::lock_guard<std::mutex> lock(quit_map_mutex);
        auto it = quitMap().find(id);
        if (it != quitMap().end()) old = it->second;
        // The new start is recorded at once, so a stop requested during the
        // restart reaches it (and keeps it from starting).
        quitMap()[id] = fresh;
    }
    if (old) request_stop(old);
    spawn_detached([id, old, fresh] {
        // The new engine claims the drive's port name: it starts only once the
        // old engine has finished.
        if (old && !wait_for_stop(old)) {
            fresh->ended.store(true);
            Ruredevi::send(id, kestrune::message(kestrune::kConnectFailure, "The drive's previous engine did not stop"));
            return;
        }
        start_engine(id, fresh);
    });
}

char* test_connection(const char* recordJson, const char* secretKey) {
    return test_connection_renewing(recordJson, secretKey, nullptr);
}

char* test_connection_renewing(const char* recordJson, const char* secretKey, char** renewedSecret) {
    kvlog::configure_logging();
    if (renewedSecret) *renewedSecret = nullptr;
    std::string result, renewed;
    try {
        result = run_connection_test(recordJson, secretKey, &renewed);
    } catch (const std::exception& e) {
        result = std::string("Connection test failed: ") + e.what();
    }
    if (renewedSecret && !renewed.empty()) *renewedSecret = copy_for_caller(renewed);
    return copy_for_caller(result);
}

void kvfs_free_string(char* text) { std::free(text); }

void promptReply(const char* reply) {
    std::lock_guard<std::mutex> lock(slot_mutex);
    if (!slot_pending) return; // nobody asked: a stale answer must not answer a later question
    slot_reply = reply ? std::string(reply) : std::string();
    slot_changed.notify_all();
}

void setPromptCallback(void (*callback)(const char* text, unsigned long length)) { tellUICallback.store(callback); }

} // extern "C"

void PromptUser(const std::string& text) {
    if (TellUICallback callback = tellUICallback.load()) callback(text.data(), static_cast<unsigned long>(text.size()));
}

void shutdown(const char* text) { (void)text; }

void updateWorkQueue(std::vector<RepoObject> items) { (void)items; }

void connectProgress(std::string text) { (void)text; }

namespace kvfs_prompt {

Turn::Turn(std::chrono::milliseconds limit, const std::string& drive_id) {
    const StopWatch watch = watch_for(drive_id);
    orbisk::Clock& clock = orbisk::clock();
    const auto deadline = clock.now() + limit;
    std::unique_lock<std::mutex> lock(slot_mutex);
    for (;;) {
        if (!turn_taken) {
            turn_taken = true;
            acquired_ = true;
            return;
        }
        if (watch.stopping()) {
            cancelled_ = true;
            return;
        }
        const auto now = clock.now();
        if (now >= deadline) return;
        wait_step(lock, std::min(kPollInterval, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    }
}

Turn::~Turn() {
    if (!acquired_) return;
    {
        std::lock_guard<std::mutex> lock(slot_mutex);
        turn_taken = false;
    }
    slot_changed.notify_all();
}

Answer ask(const std::string& request, std::chrono::milliseconds limit, const std::string& drive_id) {
    Answer answer;
    Turn turn(limit, drive_id);
    if (!turn.acquired()) {
        // Stopped while waiting for the turn, or timed out.
        if (turn.cancelled()) answer.outcome = Outcome::cancelled;
        return answer;
    }
    TellUICallback callback = tellUICallback.load();
    if (!callback) {
        answer.outcome = Outcome::refused;
        return answer;
    }
    const StopWatch watch = watch_for(drive_id);
    {
        std::lock_guard<std::mutex> lock(slot_mutex);
        slot_pending = true;
        slot_reply.reset();
    }
    callback(request.c_str(), static_cast<unsigned long>(request.size()));

    orbisk::Clock& clock = orbisk::clock();
    const auto deadline = clock.now() + limit;
    std::unique_lock<std::mutex> lock(slot_mutex);
    answer.outcome = Outcome::timed_out;
    for (;;) {
        if (slot_reply) {
            answer.text = std::move(*slot_reply);
            answer.outcome = answer.text.empty() ? Outcome::refused : Outcome::answered;
            break;
        }
        if (watch.stopping()) {
            answer.outcome = Outcome::cancelled;
            break;
        }
        const auto now = clock.now();
        if (now >= deadline) break;
        wait_step(lock, std::min(kPollInterval, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    }
    slot_pending = false;
    slot_reply.reset();
    return answer;
}

} // namespace kvfs_prompt

namespace kvfs_engines {

void set_engine_entry(EngineEntry entry) { engine_entry.store(entry); }

int stop_flag(const std::string& drive_id) {
    std::shared_ptr<EngineRun> run = find_run(drive_id);
    return run ? run->quit.load() : -1;
}

int active_threads() {
    std::lock_guard<std::mutex> lock(active_mutex);
    return active_count;
}

bool wait_until_idle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(active_mutex);
    return active_changed.wait_for(lock, limit, [] { return active_count == 0; });
}

} // namespace kvfs_engines

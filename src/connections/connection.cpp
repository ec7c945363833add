// Base behaviour of Connection: pacing, root-folder resolution, options and
// credential prompts.
#include "connections/connection.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <vector>

#include "core/logging.h"
#include "core/status_sink.h"
#include "platform/clock/clock.h"
#include "core/utils.h"

namespace {
// Upper limit in milliseconds for the pause that back_off stores, jitter included.
constexpr int32_t kMaxBackOffMs = 4000;
// One flag for the whole process: turning it off silences the prompts of each connection, not just
// one drive's.
std::atomic<bool> answers_from_input{true};
constexpr int32_t kBaselineStepMs = 50;
constexpr int32_t kMaxBaselineMs = 2000;

std::string ascii_lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // the bytes of a non-ASCII name can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}
} // namespace

ClientPortRef Connection::get_clientPort() { return client_port; }
ClientPortRef Connection::get_clientUIPort() { return client_ui_port; }

void Connection::sleep_for_rate() {
    // One copy of the atomic serves both the log test and the sleep, so another thread changing
    // sleep_ms in between cannot make them disagree. Only a pause above the baseline is logged.
    const int32_t pause = sleep_ms;
    if (pause > sleep_baseline_ms) KVLOG("http") << "Sleeping for  " << pause;
    if (pause > 0) orbisk::clock().sleep_for(std::chrono::milliseconds(pause));
}

void Connection::back_off(int attempt) {
    // 1000 * 2^attempt plus up to a second of jitter, capped at four seconds.
    // Attempts from 2 on all reach the cap, so the shift never overflows.
    const int64_t base = attempt >= 2 ? kMaxBackOffMs : (int64_t{1000} << std::max(attempt, 0));
    // With a jitter of 300, attempt 0 gives 1300 ms and attempt 1 gives 2300 ms; from attempt 2 on
    // the base is already 4000, so the cap swallows the jitter. A negative attempt counts as 0.
    // Nothing sleeps here: the value is waited out by sleep_for_rate.
    const int64_t value = base + random_int(1000);
    sleep_ms = static_cast<int32_t>(std::min<int64_t>(value, kMaxBackOffMs));
}

// Returns to the baseline rather than to zero, so a connection whose baseline was raised keeps
// pausing between requests.
void Connection::reset_sleep() { sleep_ms = sleep_baseline_ms.load(); }

void Connection::bump_sleep_baseline() {
    const int32_t baseline = sleep_baseline_ms;
    // The test keeps the result at or below the limit: 1950 becomes 2000 by a full step, while
    // 1951 and above go straight to 2000. sleep_ms is left alone, so the new baseline takes effect
    // with the next reset_sleep.
    sleep_baseline_ms = baseline < 1951 ? baseline + kBaselineStepMs : kMaxBaselineMs;
    KVLOG("http") << "Sleep baseline now " << sleep_baseline_ms.load();
}

ConnectionResult Connection::searchBucket(std::string, std::string, std::string&, std::vector<RepoObject>&) {
    return ConnectionResult();
}
// A query such as this one is paired with an operation whose default does nothing; a backend that
// answers true has to override both.
bool Connection::is_listdirfull_supported() { return false; }
bool Connection::can_read_ranges() { return false; }
ConnectionResult Connection::read_range(const std::string&, const std::string&, char*, off_t, off_t,
                                        const std::atomic<bool>*, std::string*, int* received) {
    if (received) *received = 0;
    return ConnectionResultError(kResultGenericError);
}
ConnectionResult Connection::read_range_to(const std::string& path, const std::string& id, off_t offset, off_t length,
                                           const std::atomic<bool>* cancel, std::string* version,
                                           const RangeSink& sink, int64_t* received) {
    *received = 0;
    // A negative length gives an empty buffer here; cast directly to size_t it would ask for an
    // enormous one.
    std::vector<char> buffer(static_cast<size_t>(std::max<off_t>(length, 0)));
    int got = 0;
    ConnectionResult result = read_range(path, id, buffer.data(), offset, length, cancel, version, &got);
    // Bytes that came before a failure are not handed on. A successful read of nothing returns
    // success without calling the sink, and *received stays 0.
    if (!result.success() || got <= 0) return result;
    if (!sink(0, buffer.data(), static_cast<size_t>(got))) return ConnectionResultError(kResultGenericError);
    *received = got;
    return result;
}
ConnectionResult Connection::listdirfull(std::vector<RepoObject>&, std::string&) { return ConnectionResult(); }
ConnectionResult Connection::listdir_pages(const std::string& path, const std::string& id, const ListingPage& page) {
    std::vector<RepoObject> items;
    ConnectionResult result = listdir(path, id, items);
    // An empty folder still yields one call, with an empty page.
    if (result.success()) page(items);
    return result;
}
bool Connection::is_list_changes_supported() { return false; }
ConnectionResult Connection::list_changes(std::vector<RepoObject>&, std::string*) { return ConnectionResult(); }

void Connection::finish_setup() { KVLOG("http") << "finishing setup"; }
void Connection::setClientPort(ClientPortRef port) { client_port = std::move(port); }
void Connection::setClientUIPort(ClientPortRef port) { client_ui_port = std::move(port); }
std::string Connection::pathForID(std::string) { return ""; }

void Connection::set_root_id_path(std::string path) {
    // This path gets a fixed id at once, without a listing and whether or not the backend is
    // id-based. Other paths are only remembered, for do_set_root_id_path to resolve; a backend
    // that is not id-based ignores them.
    if (path == "/Shared Drives") {
        root_id = "teamDrives";
        root_resolved = true;
    } else if (is_id_based()) {
        root_id_path = std::move(path);
    }
}

void Connection::do_set_root_id_path() {
    std::string rest = root_id_path;
    // Without this, "/Work/Reports" would split into "", "Work" and "Reports", and the walk would
    // first look for a child with an empty name.
    if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    const std::vector<std::string> components = split(rest, '/');

    std::string current_id = root_object_id();
    std::string current_path;
    // One listing per component, each inside the folder found before it. An empty path has no
    // components, so the root becomes root_object_id itself.
    for (const std::string& component : components) {
        const std::string wanted = ascii_lower(component);
        std::vector<RepoObject> children;
        listdir(current_path, current_id, children);
        // Case is ignored on both sides, and the first match in listing order wins when names
        // differ only in case.
        auto match = std::find_if(children.begin(), children.end(),
                                  [&](const RepoObject& child) { return ascii_lower(child.name) == wanted; });
        if (match == children.end()) return; // the configured folder is missing: leave the root as it is
        current_id = match->id;
        current_path = "/" + match->name;
    }
    // Reached only when every component was found, so a walk that stops halfway never leaves an
    // intermediate folder as the root.
    root_resolved = true;
    root_id = current_id;
}

bool Connection::can_rename_dir() { return true; }
bool Connection::can_rename() { return true; }
int64_t Connection::cache_max_filesize() { return 100'000'000; }
int64_t Connection::cache_max_size() { return 100'000'000; }
bool Connection::valid_rename_name(std::string) { return true; }
std::string Connection::valid_upload_name(std::string name) { return name; }
std::string Connection::valid_mkdir_name(std::string name) { return name; }

std::string Connection::option(const std::string& key) const {
    auto it = options.find(key);
    // An absent key and an empty value look the same here; has_option tells them apart.
    return it == options.end() ? std::string() : it->second;
}

std::string Connection::server_name() const {
    for (const char* key : {"host", "server"}) {
        // An option that is present but empty is passed over like an absent one.
        if (std::string value = option(key); !value.empty()) return value;
    }
    return option("type");
}

std::vector<std::string> Connection::split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    split(text, separator, std::back_inserter(pieces));
    return pieces;
}

void Connection::tell_application(const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(given_mutex_);
        // While a secret was handed in, a failure message is kept without its prefix and other
        // messages are dropped. The lock's scope ends before the sink is called, so the sink never
        // runs under given_mutex_.
        if (given_secret_) {
            static const std::string failure = "KESTRUNE_CONNECT_FAILURE:";
            if (message.rfind(failure, 0) == 0) last_failure_ = message.substr(failure.size());
            return;
        }
    }
    core::status_sink().tell(option("id"), message);
}

void Connection::give_secret(std::string secret) {
    std::lock_guard<std::mutex> lock(given_mutex_);
    given_secret_ = std::move(secret);
}

bool Connection::secret_given() const {
    std::lock_guard<std::mutex> lock(given_mutex_);
    // An empty secret counts as given too, since the test is for presence and not for content.
    return given_secret_.has_value();
}

std::string Connection::renewed_secret() const {
    std::lock_guard<std::mutex> lock(given_mutex_);
    return renewed_secret_;
}

std::string Connection::last_failure() const {
    std::lock_guard<std::mutex> lock(given_mutex_);
    return last_failure_;
}

void Connection::set_answers_from_input(bool on) { answers_from_input.store(on); }

std::string Connection::read_answer_line(const engine_answers::Question& question) {
    if (!answers_from_input.load()) return "";
    return engine_answers::read_line(question);
}

std::string Connection::get_password() {
    {
        // The lock must be released before the prompts below: tell_application takes the same
        // non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> lock(given_mutex_);
        if (given_secret_) {
            options["password"] = *given_secret_;
            return *given_secret_;
        }
    }
    // The user name "oauth" is a placeholder. The answer replaces it, so a later call skips this
    // block; an empty answer returns before any option is changed.
    if (option("username") == "oauth") {
        tell_application("KESTRUNE_GET_USERNAME");
        std::string user = read_answer_line({false, "User name: "});
        if (user.empty()) return "";
        options["username"] = user;
        tell_application("KESTRUNE_GET_SERVER");
        options["host"] = read_answer_line({false, "Server: "});
        const std::string type = option("type");
        // Runs after the user name and host are stored, so an override of finish_setup can read
        // both.
        if (type == "onedrivebusiness" || type == "sharepoint") finish_setup();
    }

    std::string password;
    if (has_option("tarnwell")) {
        // A failed lookup yields an empty password, with no fallback to the prompt.
        if (GetPassword(option("host"), option("username"), &password) != 0) password.clear();
    } else {
        tell_application("KESTRUNE_AUTH_PASSWORD:" + option("username"));
        password = read_answer_line({true, "Secret for " + option("username") + " (typing is not shown): "});
    }
    options["password"] = password;
    return password;
}

std::string Connection::do_oauth() {
    tell_application("KESTRUNE_OAUTH");
    options["host"] = read_answer_line({false, "Authorization: "});
    return options["host"];
}

std::string Connection::get_proxy_credentials() {
    tell_application("KESTRUNE_PROXY_CREDENTIALS");
    options["proxycredentials"] = read_answer_line({true, "Proxy credentials (typing is not shown): "});
    return options["proxycredentials"];
}

void Connection::update_refresh_token(std::string token) {
    {
        std::lock_guard<std::mutex> lock(given_mutex_);
        if (given_secret_) {
            // Copy first, move second: the other order would leave renewed_secret_ with a
            // moved-from string. Replacing given_secret_ makes the next get_password answer the
            // renewed token.
            renewed_secret_ = token;
            given_secret_ = std::move(token);
            return;
        }
    }
    if (has_option("tarnwell")) {
        // Stored under the same host and user name that get_password looks up.
        UpdatePassword(option("host"), option("username"), token);
    } else {
        tell_application("KESTRUNE_UPDATE_REFRESH_TOKEN:" + token);
    }
}

void Connection::update_access_token(std::string token) { tell_application("KESTRUNE_UPDATE_ACCESS_TOKEN:" + token); }

void Connection::update_endpoint(std::string endpoint) { tell_application("KESTRUNE_UPDATE_API_ENDPOINT:" + endpoint); }

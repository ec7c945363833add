// Connection: the polymorphic base of every storage backend. One object per
// drive stands for the drive's remote store. The base carries what every
// backend shares: the drive's option map, request pacing after rate-limit
// replies, root-folder resolution for identifier-addressed stores, the drive's
// client ports, and credential prompts and keychain access.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "core/answers.h"

#include "connections/connection_result.h"
#include "connections/repo_object.h"

class CacheFD;
class ClientPort;

// A remote message port of a drive's client (the extension or the
// application), as the command server hands it to the backend.
using ClientPortRef = std::shared_ptr<ClientPort>;

class Connection {
public:
    Connection() = default;
    virtual ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // --- virtual operations, in the order every backend follows ---
    virtual ClientPortRef get_clientPort();
    virtual ClientPortRef get_clientUIPort();
    virtual void sleep_for_rate();
    virtual void back_off(int attempt);
    virtual void reset_sleep();
    virtual void bump_sleep_baseline();
    virtual void ensure_authorization() = 0;
    virtual ConnectionResult searchBucket(std::string container, std::string query, std::string& marker,
                                          std::vector<RepoObject>& results);
    virtual bool is_listdirfull_supported();
    virtual ConnectionResult listdirfull(std::vector<RepoObject>& out, std::string& token);
    virtual bool is_list_changes_supported();
    virtual ConnectionResult list_changes(std::vector<RepoObject>& out, std::string* token);
    virtual ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) = 0;
    // Receives one page of a folder listing; it may move the records out.
    using ListingPage = std::function<void(std::vector<RepoObject>&)>;
    // Lists a folder and hands its records to page as they arrive, so that
    // the caller never holds the whole listing. The pages are handed over
    // before the result is known: a failure can follow some of them, and a
    // backend that starts a listing again hands its first pages again. This
    // one hands over the whole of listdir as one page, on success only.
    virtual ConnectionResult listdir_pages(const std::string& path, const std::string& id, const ListingPage& page);
    virtual ConnectionResult download(std::string path, std::string id, char* buffer, off_t offset, off_t length,
                                      off_t size, int* received) = 0;
    virtual void close(std::string path) = 0;
    // Reads bytes [offset, offset + length) of the object at path with a
    // request of its own, apart from the path's streamed transfer, so that
    // several reads of one object can run at once on several threads.
    // *received is how many bytes came (fewer at the object's end, none past
    // it); *version names the bytes read (the reply's entity tag), so that a
    // caller can check that its ranges all came from the same object. A read
    // ends early, failed, once *cancel is set. Backends without such reads
    // answer false from can_read_ranges and fail read_range.
    virtual bool can_read_ranges();
    virtual ConnectionResult read_range(const std::string& path, const std::string& id, char* buffer, off_t offset,
                                        off_t length, const std::atomic<bool>* cancel, std::string* version,
                                        int* received);
    // As read_range, but the bytes go to `sink` as they arrive instead of
    // into memory of the caller's: a reader that writes them into a file
    // needs no buffer for them. The sink gets each run of bytes with its
    // place counted from `offset`; a request made again hands its bytes again
    // from there. A sink answering false ends the read, failed. *received
    // counts the bytes of the read. This one reads into a buffer of its own
    // with read_range and hands it over on success.
    using RangeSink = std::function<bool(int64_t at, const char* data, size_t size)>;
    virtual ConnectionResult read_range_to(const std::string& path, const std::string& id, off_t offset, off_t length,
                                           const std::atomic<bool>* cancel, std::string* version,
                                           const RangeSink& sink, int64_t* received);
    virtual ConnectionResult mkdir(std::string name, std::string parent, int mtime) = 0;
    virtual ConnectionResult upload(std::string path, std::string id, std::string parent_id,
                                    const std::shared_ptr<CacheFD> file, bool* cancel) = 0;
    virtual ConnectionResult rename(std::string from_path, std::string from_id, std::string from_parent_id,
                                    std::string to_path, std::string to_parent_id, bool isdir) = 0;
    virtual ConnectionResult unlink(std::string path, std::string id, bool isdir) = 0;
    // (available, total) bytes of the account; kUsageUnknown for both when
    // the store cannot tell.
    static constexpr uint64_t kUsageUnknown = 10'000'000'000'000ULL;
    virtual std::pair<uint64_t, uint64_t> usage() = 0;
    virtual std::string root_object_id() = 0;
    virtual void finish_setup();
    virtual void setClientPort(ClientPortRef port);
    virtual void setClientUIPort(ClientPortRef port);
    virtual std::string pathForID(std::string id);
    virtual void set_root_id_path(std::string path);
    virtual void do_set_root_id_path();
    virtual bool can_rename_dir();
    virtual bool can_rename();
    virtual int64_t cache_max_filesize();
    virtual int64_t cache_max_size();
    virtual bool valid_rename_name(std::string name);
    virtual std::string valid_upload_name(std::string name);
    virtual std::string valid_mkdir_name(std::string name);

    // --- shared, non-virtual ---
    int32_t is_connected() const { return connected; }
    int32_t is_id_based() const { return id_based; }
    int32_t is_mtime_preserved() const { return mtime_preserved; }

    // Options. Lookups never insert: an absent key reads as "".
    std::string option(const std::string& key) const;
    bool has_option(const std::string& key) const { return options.count(key) != 0; }
    // The store's name in messages: the option "host", else "server", else the kind.
    std::string server_name() const;
    void set_option(const std::string& key, std::string value) { options[key] = std::move(value); }
    void set_options(std::map<std::string, std::string> values) { options = std::move(values); }
    const std::map<std::string, std::string>& get_options() const { return options; }

    // The pieces between separators; an empty piece between two separators
    // stays, a trailing separator adds none, an empty text gives none.
    static std::vector<std::string> split(const std::string& text, char separator);
    template <typename OutputIt>
    static void split(const std::string& text, char separator, OutputIt out) {
        std::istringstream in(text);
        std::string piece;
        while (std::getline(in, piece, separator)) *out++ = piece;
    }
    template <typename It>
    static std::string join(It first, It last, const std::string& separator, const std::string& terminator) {
        std::string result;
        for (It it = first; it != last; ++it) {
            if (it != first) result += separator;
            result += *it;
        }
        return result + terminator;
    }

    std::string get_password();
    std::string do_oauth();
    std::string get_proxy_credentials();
    void update_refresh_token(std::string token);
    void update_access_token(std::string token);
    void update_endpoint(std::string endpoint);

    // Pacing state, readable for callers and tests.
    int32_t current_sleep_ms() const { return sleep_ms; }
    int32_t current_sleep_baseline_ms() const { return sleep_baseline_ms; }

    // Root resolution state.
    const std::string& resolved_root_id() const { return root_id; }
    bool is_root_resolved() const { return root_resolved; }

    // Whether prompts read their answers from standard input. The mounted
    // mode reads the drive's secret there while signing in, then turns this
    // off: nobody answers a later prompt there, and a backend asking again
    // after a failed request would wait for ever (an empty answer keeps the
    // secret that works).
    static void set_answers_from_input(bool on);

    // The connection test hands the secret in: get_password answers it
    // without the keychain or a prompt, nothing reaches the application (the
    // last failure it would have been told is kept instead), and a refresh
    // token renewed meanwhile is kept for the caller rather than stored.
    void give_secret(std::string secret);
    bool secret_given() const;
    std::string renewed_secret() const;
    std::string last_failure() const;

protected:
    // Sends a message to the application through the bridge, when it exists.
    void tell_application(const std::string& message);
    // One answer line to a prompt in the command-line modes, from the
    // engine's answer source (standard input unless set otherwise; "" once
    // answers from input are turned off). A secret is read with echo off at
    // a terminal.
    static std::string read_answer_line(const engine_answers::Question& question = {});

    // Set and read by every thread that sends requests through the connection.
    std::atomic<int32_t> sleep_ms{0};
    std::atomic<int32_t> sleep_baseline_ms{0};
    std::string root_id;
    std::string root_id_path;
    int32_t connected = 0;
    int32_t id_based = 0;
    int32_t mtime_preserved = 1;
    bool root_resolved = false;
    ClientPortRef client_port;
    ClientPortRef client_ui_port;
    std::map<std::string, std::string> options;

private:
    mutable std::mutex given_mutex_;
    std::optional<std::string> given_secret_;
    std::string renewed_secret_;
    std::string last_failure_;
};

// The layers below the engine report through the installed status sink: the
// drive's cache database, the write-back queue and a backend hand a recorder
// their lines under the drive's id and ask it their questions; and the
// engine's own sink, in place from the start, hands those lines to the bridge
// as the layers did when they called it themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cache/files_db.h"
#include "connections/s3_connection.h"
#include "core/logging.h"
#include "core/status_sink.h"
#include "engine/ruredevi.h"
#include "fakes/fake_connection.h"
#include "fakes/fake_s3.h"
#include "fakes/fake_s3_drive.h"
#include "support/test_support.h"

namespace {

// One call that reached the sink: which one, the drive it names, its text.
struct Call {
    std::string kind;
    std::string drive_id;
    std::string text;
    bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << call.kind << "(" << call.drive_id << ", " << call.text << ")";
}

// Records every call and answers questions with a scripted answer; installed
// for its life, then the previous sink is put back.
class Recorder : public core::StatusSink {
public:
    Recorder() : previous_(core::install_status_sink(this)) {}
    ~Recorder() override { core::install_status_sink(previous_); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void tell(const std::string& drive_id, const std::string& message) override { note("tell", drive_id, message); }
    void send(const std::string& drive_id, const std::string& message) override { note("send", drive_id, message); }
    int send_to_peer(const std::string& command, const nlohmann::json& value) override {
        note("peer", "", command + " " + value.dump());
        return 0;
    }
    std::string prompt_user(const std::string& drive_id, const std::string& text) override {
        note("prompt", drive_id, text);
        return answer_.text;
    }
    kvfs_prompt::Answer request_temporary_credentials(const std::string& drive_id) override {
        note("credentials", drive_id, "");
        return answer_;
    }

    void answer_with(kvfs_prompt::Answer answer) { answer_ = std::move(answer); }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // The calls of one kind whose text starts with `prefix`.
    std::vector<Call> calls(const std::string& kind, const std::string& prefix) const {
        std::vector<Call> out;
        for (const Call& call : calls()) {
            if (call.kind == kind && call.text.rfind(prefix, 0) == 0) out.push_back(call);
        }
        return out;
    }

private:
    void note(const std::string& kind, const std::string& drive_id, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({kind, drive_id, text});
    }

    core::StatusSink* previous_;
    kvfs_prompt::Answer answer_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

std::unique_ptr<FilesDB> open_files_db(const std::string& folder, Connection* conn, const std::string& drive_id) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto db = std::make_unique<FilesDB>(folder, std::wstring(), folder + "/", "/mnt", conn,
                                        std::map<std::string, std::string>{{"id", drive_id}});
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return db;
}

// A written file waiting in the queue, with its cache file.
void put_pending_write(FilesDB& db, const std::string& root, const std::string& path, const std::string& content) {
    RepoObject row;
    row.name = path.substr(path.rfind('/') + 1);
    row.id = "__vqtemp__" + row.name;
    row.parent_id = "0";
    row.operation = "write";
    row.dirty = files_db_now_seconds() - 5;
    row.size = static_cast<int64_t>(content.size());
    row.cached_size = row.size;
    row.cache_file = "cache-" + row.name;
    std::ofstream(root + row.cache_file, std::ios::binary) << content;
    db.put(path, row, true, "FILES");
}

// Each layer's report reaches the sink once, under the drive's own id.
TEST(StatusSink, TheLowerLayersTellTheInstalledSinkUnderTheDrivesId) {
    kvlog::configure_logging();
    struct Case {
        const char* name;
        // Does what makes the layer report; `dir` is a fresh folder.
        std::function<void(const std::string& dir)> act;
        Call expected; // the text is a prefix
    };
    orbisk_test::FakeConnection conn;
    const Case cases[] = {
        {"a cache database that cannot be opened",
         [](const std::string& dir) {
             const std::string file = dir + "/not-a-folder";
             std::ofstream(file) << "x";
             EXPECT_FALSE(open_files_db(file, nullptr, "drive7")->is_open());
         },
         {"tell", "drive7", "KESTRUNE_CONNECT_FAILURE:Can't open database: "}},
        {"the queue storing a written file",
         [&conn](const std::string& dir) {
             conn.set_default("upload", ConnectionResult(RepoObject{}));
             auto db = open_files_db(dir, &conn, "q7");
             put_pending_write(*db, dir + "/", "/report.txt", "bytes");
             EXPECT_EQ(db->store_now("/report.txt"), 0);
         },
         {"tell", "q7", "KESTRUNE_STATUS:Uploading report.txt"}},
        {"the queue failing to store a written file",
         [&conn](const std::string& dir) {
             conn.refuse_upload("/refused.txt", kResultGenericError);
             auto db = open_files_db(dir, &conn, "q8");
             put_pending_write(*db, dir + "/", "/refused.txt", "bytes");
             EXPECT_LT(db->store_now("/refused.txt"), 0);
         },
         {"tell", "q8", "KESTRUNE_STATUS:Could not store refused.txt"}},
        {"a backend handing on a new endpoint",
         [](const std::string&) {
             orbisk_test::FakeConnection backend;
             backend.set_options({{"id", "d2"}});
             backend.update_endpoint("https://api.example");
         },
         {"tell", "d2", "KESTRUNE_UPDATE_API_ENDPOINT:https://api.example"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orbisk_test::TempDir dir;
        Recorder recorder;
        c.act(dir.str());
        EXPECT_EQ(recorder.calls(c.expected.kind, c.expected.text).size(), 1u);
        for (const Call& call : recorder.calls()) {
            if (call.kind != "peer") {
                EXPECT_EQ(call.drive_id, c.expected.drive_id) << call;
            }
        }
    }
}

// The queue's progress for the icons goes to the sink's socket peer.
TEST(StatusSink, TheQueuesProgressGoesToTheSocketPeer) {
    kvlog::configure_logging();
    orbisk_test::FakeConnection conn;
    conn.set_default("upload", ConnectionResult(RepoObject{}));
    orbisk_test::TempDir dir;
    Recorder recorder;
    auto db = open_files_db(dir.str(), &conn, "q9");
    put_pending_write(*db, dir.str() + "/", "/a.txt", "bytes");
    ASSERT_EQ(db->store_now("/a.txt"), 0);
    EXPECT_EQ(recorder.calls("peer", "progressProcessing").size(), 1u);
    EXPECT_EQ(recorder.calls("peer", R"(progressProcessing {"operation":"Uploading","path":"/a.txt"})").size(), 1u);
}

// A drive that requires MFA asks the sink for temporary credentials and signs
// with what it answers; a refusal, or no sink at all, leaves the keys empty.
TEST(StatusSink, ABackendAsksTheSinkAndUsesItsAnswer) {
    kvlog::configure_logging();
    struct Case {
        const char* name;
        bool recorder;
        kvfs_prompt::Answer answer;
        std::string access_key;
        std::string session_token;
    };
    const Case cases[] = {
        {"answered", true, {kvfs_prompt::Outcome::answered, "AKTEMP|temp-secret|temp-token"}, "AKTEMP", "temp-token"},
        {"refused", true, {kvfs_prompt::Outcome::refused, ""}, "", ""},
        {"timed out", true, {kvfs_prompt::Outcome::timed_out, ""}, "", ""},
        {"no sink installed", false, {}, "", ""},
    };
    orbisk_test::MemoryKeychain keychain;
    orbisk_test::FakeS3 fake;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Recorder> recorder;
        core::StatusSink* engine_sink = nullptr;
        if (c.recorder) {
            recorder.emplace();
            recorder->answer_with(c.answer);
        } else {
            engine_sink = core::install_status_sink(nullptr);
        }
        S3Connection s3;
        s3.set_options({{"id", "mfa-drive"}, {"server", fake.endpoint()}, {"requireMFA", "true"}, {"tarnwell", "s3"}});
        s3.finish_setup();
        if (!c.recorder) core::install_status_sink(engine_sink);
        if (recorder) {
            EXPECT_EQ(recorder->calls(), (std::vector<Call>{{"credentials", "mfa-drive", ""}}));
        }
        EXPECT_EQ(s3.aws_keys().access_key_id, c.access_key);
        EXPECT_EQ(s3.aws_keys().session_token, c.session_token);
    }
    orbisk_test::release_idle_curl_handles();
}

std::mutex told_mutex;
std::vector<std::string> told_lines;
void capture(const char* text, unsigned long length) {
    std::lock_guard<std::mutex> lock(told_mutex);
    told_lines.emplace_back(text, static_cast<size_t>(length));
}

// The engine's sink is in place before any drive starts. Its tell goes
// through the current bridge and is dropped while none runs; its send reaches
// the application either way.
TEST(StatusSink, TheEngineSinkTellsThroughTheCurrentBridge) {
    kvlog::configure_logging();
    core::StatusSink* engine_sink = core::install_status_sink(nullptr);
    ASSERT_NE(engine_sink, nullptr);
    core::install_status_sink(engine_sink);

    struct Case {
        const char* name;
        bool bridge;
        bool send; // send rather than tell
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {"tell with a bridge", true, false, {"d1:KESTRUNE_STATUS:Up to date"}},
        {"tell without a bridge", false, false, {}},
        {"send with a bridge", true, true, {"d1:KESTRUNE_STATUS:Up to date"}},
        {"send without a bridge", false, true, {"d1:KESTRUNE_STATUS:Up to date"}},
    };
    Ruredevi bridge;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        told_lines.clear();
        Ruredevi* previous_bridge = ruredevi.exchange(c.bridge ? &bridge : nullptr);
        const TellUICallback previous_callback = tellUICallback.exchange(capture);
        testing::internal::CaptureStdout();
        if (c.send) {
            core::status_sink().send("d1", "KESTRUNE_STATUS:Up to date");
        } else {
            core::status_sink().tell("d1", "KESTRUNE_STATUS:Up to date");
        }
        testing::internal::GetCapturedStdout();
        tellUICallback.store(previous_callback);
        ruredevi.store(previous_bridge);
        std::lock_guard<std::mutex> lock(told_mutex);
        EXPECT_EQ(told_lines, c.told);
    }
}

} // namespace

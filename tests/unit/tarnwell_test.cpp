// The command server over a scripted backend and a real cache database, with
// real message ports for the client side: the dispatcher's answers and port
// conditions, hostile requests, lookup and enumeration with reconciliation,
// fetching (progress, conflicts, failures, confinement to "toFolder"),
// uploading, deleting, search paging and the S3 commands on other drives.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "connections/msgport_client_port.h"
#include "fakes/fake_connection.h"
#include "fakes/fake_s3.h"
#include "fakes/fake_s3_drive.h"
#include "cache/files_db.h"
#include "core/logging.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/msgport/msgport.h"
#include "support/test_support.h"
#include "engine/tarnwell.h"
#include "engine/tarnwell_internal.h"
#include "mount/working_copy.h"
#include "core/utils.h"

using namespace orbisk_test;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace mp = orbisk::msgport;

namespace {

const std::string kDrive = "drive1";
const std::string kRootId = "NSFileProviderRootContainerItemIdentifier";

// One client's reply port: records every message it receives.
class ClientPortRecorder {
public:
    explicit ClientPortRecorder(const std::string& kind, std::string reply = "")
        : reply_(std::move(reply)) {
        port_ = mp::LocalPort::create(
            Tarnwell::port_name(kind, kDrive),
            [this](int32_t msgid, const std::string& data) -> mp::ReplyData {
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.emplace_back(msgid, data);
                changed_.notify_all();
                return reply_;
            },
            orbisk::dispatch::global_queue(orbisk::dispatch::Priority::default_));
        EXPECT_TRUE(port_ != nullptr);
    }
    ~ClientPortRecorder() {
        if (port_) port_->invalidate();
    }
    // Waits until `count` messages have arrived.
    std::vector<std::pair<int32_t, std::string>> wait(size_t count, std::chrono::seconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
        return messages_;
    }
    // Waits for the first message under `msgid` that is not a progress report.
    std::optional<std::string> answer(int32_t msgid, std::chrono::seconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, limit, [&] {
            for (const auto& [id, text] : messages_) {
                if (id == msgid && text.find("progressPercentage") == std::string::npos) {
                    found = text;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<std::pair<int32_t, std::string>> now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    void close() {
        port_->invalidate();
        port_.reset();
    }

private:
    std::string reply_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int32_t, std::string>> messages_;
    std::shared_ptr<mp::LocalPort> port_;
};

RepoObject entry(const std::string& name, const std::string& id, int64_t size, int isdir = 0, int32_t mtime = 1600000000) {
    RepoObject r;
    r.name = name;
    r.id = id;
    r.size = size;
    r.isdir = isdir;
    r.mtime = mtime;
    return r;
}

using orbisk_test::read_file;

class TarnwellTest : public testing::Test {
protected:
    void SetUp() override {
        kvlog::configure_logging();
        const char* old = std::getenv("ORBISK_RUNTIME_DIR");
        if (old) saved_runtime_ = old;
        fs::create_directories(home_.path() / "run");
        ::chmod((home_.path() / "run").c_str(), 0700);
        setenv("ORBISK_RUNTIME_DIR", (home_.path() / "run").c_str(), 1);
        conn_.set_option("type", "sftp");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        db_ = std::make_unique<FilesDB>(home_.str() + "/db", std::wstring(), home_.str() + "/db/", "", nullptr,
                                        std::map<std::string, std::string>());
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        db_->set_connection(&conn_);
        tw_ = std::make_unique<Tarnwell>(db_.get(), &conn_);
        ASSERT_TRUE(tw_->create_port(kDrive));
    }
    void TearDown() override {
        conn_.release_all(); // a test that failed half-way leaves no call held
        tw_.reset();
        db_.reset();
        orbisk::dispatch::shutdown_global_queues();
        mp::shutdown_watcher();
        scoped_clock_.reset();
        if (saved_runtime_) setenv("ORBISK_RUNTIME_DIR", saved_runtime_->c_str(), 1);
        else unsetenv("ORBISK_RUNTIME_DIR");
        orbisk::dispatch::shutdown_global_queues();
        mp::shutdown_watcher();
    }
    // Waits of the fetch (back-off, conflicted-copy pauses) in virtual time;
    // kept until every thread that may read the clock has stopped.
    orbisk::VirtualClock& use_virtual_clock() {
        scoped_clock_.emplace(virtual_clock_);
        return virtual_clock_;
    }
    std::string call(int32_t msgid, const json& request) { return tw_->message_callback2(msgid, request.dump()); }
    // A command answered on the extension's port from a block: the reply is
    // the reply-from text, the answer the message under its id.
    std::string ask(ClientPortRecorder& kv, int32_t msgid, const json& request) {
        EXPECT_EQ(call(msgid, request), Tarnwell::reply_from()) << request;
        auto got = kv.answer(msgid);
        EXPECT_TRUE(got.has_value()) << "no answer to " << request;
        return got.value_or("");
    }

    // Lists the root (one bucket "b") and the bucket with the given objects.
    void list_bucket(ClientPortRecorder& kv, std::vector<RepoObject> objects) {
        conn_.set_listing("/", {entry("b", "", 0, 1)});
        const size_t before = kv.now().size();
        call(1, {{"command", "enumerateItemsJSON"}, {"identifier", "0"}});
        auto got = kv.wait(before + 1);
        const json root = json::parse(got.back().second);
        bucket_id_ = root.at(0).at("itemID").get<std::string>();
        conn_.set_listing("/b", std::move(objects));
        call(2, {{"command", "enumerateItemsJSON"}, {"identifier", bucket_id_}});
        got = kv.wait(before + 2);
        listed_ = json::parse(got.back().second);
    }
    std::string id_of(const std::string& name) {
        for (const auto& e : listed_) {
            if (e.at("name") == name) return e.at("itemID");
        }
        ADD_FAILURE() << "no " << name;
        return "";
    }

    TempDir home_;
    orbisk::VirtualClock virtual_clock_;
    std::optional<orbisk::ScopedClock> scoped_clock_;
    std::optional<std::string> saved_runtime_;
    FakeConnection conn_;
    std::unique_ptr<FilesDB> db_;
    std::unique_ptr<Tarnwell> tw_;
    std::string bucket_id_;
    json listed_;
};

TEST_F(TarnwellTest, HostileAndUnknownRequestsAreRefusedAndSendNothing) {
    ClientPortRecorder kv("kvclient");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "no obvious command"},
        {"[1,2]", "no obvious command"},
        {R"({"command":"noSuchCommand"})", "no obvious command"},
        {R"({"command":7})", "no obvious command"},
        {R"({"identifier":"x"})", "no obvious command"},
        {R"({"command":"itemForIdentifier","identifier":5})", "invalid request: \"identifier\" must be a text"},
        {R"({"command":"updateItem","identifier":"x","mtime":"12"})", "invalid request: \"mtime\" must be a integer"},
        // Commands of the application's port while it has none.
        {R"({"command":"status"})", "no obvious command"},
        {R"({"command":"getACL","identifier":"/b"})", "no obvious command"},
        {R"({"command":"getObjectURL","identifier":"/b/x","expiration":"60"})", "no obvious command"},
    };
    for (const auto& [text, reply] : cases) EXPECT_EQ(tw_->message_callback2(9, text), reply) << text;
    EXPECT_TRUE(kv.now().empty());
}

TEST_F(TarnwellTest, ItemCommandsNeedTheExtensionPortAndStatusTheApplicationPort) {
    EXPECT_EQ(call(1, {{"command", "itemForIdentifier"}, {"identifier", kRootId}}), "no obvious command");
    ClientPortRecorder kv("kvclient");
    ClientPortRecorder ui("kvuiclient");
    EXPECT_EQ(call(2, {{"command", "itemForIdentifier"}, {"identifier", kRootId}}), Tarnwell::reply_from());
    EXPECT_EQ(call(3, {{"command", "status"}}), Tarnwell::reply_from());
    EXPECT_EQ(call(4, {{"command", "shutdown"}}), Tarnwell::reply_from());
    EXPECT_EQ(call(5, {{"command", "currentSyncAnchorWithCompletionHandler"}}), Tarnwell::reply_from());
    auto k = kv.wait(1);
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(k[0].first, 2);
    EXPECT_EQ(k[0].second, R"({"folder":true,"itemID":"root","mtime":0,"name":"tarnwell",)"
                           R"("parentID":"NSFileProviderRootContainerItemIdentifier","size":0})");
    auto u = ui.wait(2);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0], std::make_pair(3, std::string("active")));
    EXPECT_EQ(u[1], std::make_pair(4, std::string("ok")));
    EXPECT_EQ(Tarnwell::reply_from(), std::string("reply from ") + mp::group_prefix() + ".com.kestrune.kvserver");
}

TEST_F(TarnwellTest, EnumerationReconcilesAndReportsVanishedItemsOnce) {
    ClientPortRecorder kv("kvclient");
    RepoObject glacier = entry("cold.bin", "", 5);
    glacier.sync_state = 4;
    list_bucket(kv, {entry("a.txt", "", 3), entry("sub", "", 0, 1), glacier, entry("ünï.txt", "", 1)});
    ASSERT_EQ(listed_.size(), 4u);
    const std::regex hex32("[0-9A-F]{32}");
    for (const auto& e : listed_) EXPECT_TRUE(std::regex_match(e.at("itemID").get<std::string>(), hex32)) << e;
    EXPECT_EQ(listed_[1].at("folder"), 1);
    EXPECT_EQ(listed_[2].at("glacier"), 4);
    EXPECT_EQ(listed_[0].at("parentID"), bucket_id_);
    const std::string a_id = id_of("a.txt");

    // The full record, read back by id; UTF-8 names stay unescaped.
    call(3, {{"command", "itemForIdentifier"}, {"identifier", id_of("ünï.txt")}});
    auto got = kv.wait(3);
    EXPECT_NE(got.back().second.find("\"name\":\"ünï.txt\",\"parentID\""), std::string::npos) << got.back().second;
    EXPECT_NE(got.back().second.find("\"path\":\"/b/ünï.txt\""), std::string::npos);
    EXPECT_EQ(json::parse(got.back().second).at("size"), 1) << got.back().second;

    // A file identifier lists itself alone; the second listing keeps the ids.
    call(4, {{"command", "enumerateItemsJSON"}, {"identifier", a_id}});
    got = kv.wait(4);
    EXPECT_EQ(json::parse(got.back().second).size(), 1u);
    conn_.set_listing("/b", {entry("a.txt", "", 3), entry("sub", "", 0, 1)});
    call(5, {{"command", "enumerateItemsJSON"}, {"identifier", bucket_id_}});
    got = kv.wait(5);
    const json second = json::parse(got.back().second);
    EXPECT_EQ(second.at(0).at("itemID"), a_id);

    // Two children vanished: reported once, by whichever query comes first.
    const std::string deleted = call(6, {{"command", "deletedItemIDs"}, {"identifier", "x"}});
    const json ids = json::parse(deleted);
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(call(7, {{"command", "deletedItemIDs"}, {"identifier", "x"}}), "[]");

    // An empty folder answers null; a failed listing answers the last one.
    conn_.set_listing("/b/sub", {});
    call(8, {{"command", "enumerateItemsJSON"}, {"identifier", id_of("sub")}});
    got = kv.wait(8);
    EXPECT_EQ(got.back().second, "null");
    conn_.script("listdir", ConnectionResult(kResultNetworkFailure));
    call(9, {{"command", "enumerateItemsJSON"}, {"identifier", bucket_id_}});
    got = kv.wait(9);
    EXPECT_EQ(json::parse(got.back().second).size(), 2u);
}

TEST_F(TarnwellTest, AListingHandedInPagesAnswersEachItemOnceAndAFailedOneChangesNothing) {
    ClientPortRecorder kv("kvclient");
    list_bucket(kv, {entry("old-1", "", 1), entry("old-2", "", 2)});
    std::vector<RepoObject> many;
    for (int i = 0; i < 450; ++i) many.push_back(entry("f" + std::to_string(i), "", 1000 + i, i % 50 == 0 ? 1 : 0));
    conn_.set_listing("/b", many);
    struct Case {
        const char* what;
        int fail_after;  // pages handed before the failure; -1: none
        bool restart;
    };
    const Case cases[] = {
        {"fails after two of its three pages", 2, false},
        {"starts again after its first page", -1, true},
        {"three pages", -1, false},
    };
    int msgid = 100;
    std::vector<std::string> ids;  // of the last complete listing
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        conn_.set_listing_pages(200, c.fail_after, c.restart);
        const json answer = json::parse(ask(kv, msgid++, {{"command", "enumerateItemsJSON"}, {"identifier", bucket_id_}}));
        const std::string deleted = call(msgid++, {{"command", "deletedItemIDs"}, {"identifier", "x"}});
        if (c.fail_after >= 0) {
            // The folder as the last complete listing left it; nothing vanished.
            ASSERT_EQ(answer.size(), 2u) << answer;
            EXPECT_EQ(answer[0].at("name"), "old-1");
            EXPECT_EQ(answer[1].at("name"), "old-2");
            EXPECT_EQ(deleted, "[]");
            continue;
        }
        ASSERT_EQ(answer.size(), 450u);
        std::set<std::string> distinct;
        std::vector<std::string> now;
        for (int i = 0; i < 450; ++i) {
            const json& e = answer[static_cast<size_t>(i)];
            EXPECT_EQ(e.at("name"), "f" + std::to_string(i));
            EXPECT_EQ(e.at("size"), 1000 + i);
            EXPECT_EQ(e.at("folder"), i % 50 == 0 ? 1 : 0);
            EXPECT_EQ(e.at("parentID"), bucket_id_);
            now.push_back(e.at("itemID"));
            distinct.insert(now.back());
        }
        EXPECT_EQ(distinct.size(), 450u);
        // The first complete listing removes the two old items; a later one
        // keeps every identifier.
        EXPECT_EQ(json::parse(deleted).size(), ids.empty() ? 2u : 0u);
        if (!ids.empty()) {
            EXPECT_EQ(now, ids);
        }
        ids = now;
    }
}

// A listing's answer is written entry by entry without building JSON
// objects: the text is the one the JSON library writes for the record.
TEST(TarnwellListingText, EntriesAreWrittenAsTheJsonLibraryWritesTheirRecords) {
    struct Case {
        const char* name;
        const char* id;
        int64_t size, mtime, permissions;
        int32_t isdir, glacier;
    };
    const Case cases[] = {
        {"plain.txt", "0123456789ABCDEF0123456789ABCDEF", 12, 1700000000, 0644, 0, 0},
        {"", "", 0, 0, 0, 1, 0},
        {"quote\"back\\slash", "id", -1, -5, 0, 0, 4},
        {"tab\tnew\nline\x01\x7f", "i\"d", INT64_MAX, INT64_MIN, 0, 0, -3},
        {"ünï 漢字.txt", "ü", 7, 1, WorkingCopy::kModeSetHere | 0600, 0, 0},
        {"bad\xff\xc3(utf8", "\xe2\x82", 3, 3, WorkingCopy::kModeSetHere | FilesDB::kTimeSetHere | 07777, 1, 2},
        {"time-only", "x", 1, 2, FilesDB::kTimeSetHere | 0755, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RepoObject ro;
        ro.name = c.name;
        ro.id = c.id;
        ro.parent_id = "P\"" + std::string(c.id);
        ro.size = c.size;
        ro.mtime = c.mtime;
        ro.permissions = c.permissions;
        ro.isdir = c.isdir;
        ro.sync_state = c.glacier;
        std::string written = "[";
        tarnwell_detail::append_listing_entry(written, ro);
        EXPECT_EQ(written, "[" + Tarnwell::dump(tarnwell_detail::listing_entry(ro)));
    }
}

// New identifiers of a listing: 32 upper-case hexadecimal digits, distinct,
// in ascending order for as many as were asked for, random past them.
TEST(TarnwellListingText, NewIdentifiersOfAListingComeInAscendingOrder) {
    const std::regex hex32("[0-9A-F]{32}");
    tarnwell_detail::AscendingIds ids;
    std::vector<std::string> drawn;
    for (int i = 0; i < 520; ++i) drawn.push_back(ids.next(500 - std::min(i, 500)));
    for (const auto& id : drawn) EXPECT_TRUE(std::regex_match(id, hex32)) << id;
    EXPECT_TRUE(std::is_sorted(drawn.begin(), drawn.begin() + 500));
    EXPECT_EQ(std::set<std::string>(drawn.begin(), drawn.end()).size(), drawn.size());
    // The digits are spread over the whole range, first and last alike.
    std::set<char> firsts, lasts;
    for (const auto& id : drawn) {
        firsts.insert(id.front());
        lasts.insert(id.back());
    }
    EXPECT_EQ(firsts.size(), 16u);
    EXPECT_EQ(lasts.size(), 16u);
}

// An item the tables never hold (".DS_Store") still comes once when the
// backend starts its listing again and hands it a second time.
TEST_F(TarnwellTest, AListingStartedAgainAnswersAnItemTheTablesDoNotHoldOnce) {
    ClientPortRecorder kv("kvclient");
    list_bucket(kv, {});
    conn_.set_listing("/b", {entry(".DS_Store", "", 3), entry("a", "", 1), entry("b", "", 2)});
    conn_.set_listing_pages(2, -1, true);
    const json answer = json::parse(ask(kv, 50, {{"command", "enumerateItemsJSON"}, {"identifier", bucket_id_}}));
    std::vector<std::string> names;
    for (const auto& e : answer) names.push_back(e.at("name"));
    EXPECT_EQ(names, (std::vector<std::string>{".DS_Store", "a", "b"}));
}

TEST_F(TarnwellTest, FetchWritesTheObjectWithProgressUnderTheRequestsId) {
    ClientPortRecorder kv("kvclient");
    list_bucket(kv, {entry("one.bin", "", 640000), entry("two.bin", "", 640001), entry("empty", "", 0),
                     entry("dir", "", 0, 1)});
    const std::string one(640000, 'x');
    std::string two(640001, 'y');
    two.back() = 'z';
    // Items of id-less listings are read by the id the engine gave them.
    conn_.set_content(id_of("one.bin"), one);
    conn_.set_content(id_of("two.bin"), two);
    const fs::path to = home_.path() / "fp";

    size_t seen = kv.now().size();
    for (const auto& [name, msgid] : std::vector<std::pair<std::string, int>>{
             {"one.bin", 20}, {"two.bin", 21}, {"empty", 22}, {"dir", 23}}) {
        EXPECT_EQ(call(msgid, {{"command", "fetchItem"}, {"identifier", id_of(name)}, {"toFolder", to.string()}}),
                  Tarnwell::reply_from());
    }
    auto got = kv.wait(seen + 5);
    ASSERT_EQ(got.size(), seen + 5);
    std::map<int32_t, std::vector<std::string>> by_id;
    for (size_t i = seen; i < got.size(); ++i) by_id[got[i].first].push_back(got[i].second);
    ASSERT_EQ(by_id[21].size(), 2u);
    EXPECT_EQ(by_id[21][0], R"({"status": "progress", "progressPercentage" : 99})");
    EXPECT_EQ(json::parse(by_id[21][1]).at("status"), "success");
    ASSERT_EQ(by_id[20].size(), 1u);
    const json answer = json::parse(by_id[20][0]);
    EXPECT_EQ(answer.at("status"), "success");
    EXPECT_EQ(answer.at("item").at("path"), "/b/one.bin");
    EXPECT_EQ(by_id[20][0].find("{\"item\":"), 0u);
    EXPECT_EQ(read_file(to / "b/one.bin"), one);
    EXPECT_EQ(read_file(to / "b/two.bin"), two);
    EXPECT_TRUE(fs::is_regular_file(to / "b/empty"));
    EXPECT_EQ(fs::file_size(to / "b/empty"), 0u);
    EXPECT_TRUE(fs::is_directory(to / "b/dir"));
    struct stat st {};
    ASSERT_EQ(::stat((to / "b/one.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // Nothing but the items themselves is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(to / "b"), fs::directory_iterator()), 4);

    // The rows of the fetched file are stored, as another reader of the
    // database sees them: both tables name the local copy, all of it present.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2((home_.str() + "/db/kvfs_files.db").c_str(), &other, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    for (const char* table : {"LOCAL", "FILES"}) {
        SCOPED_TRACE(table);
        sqlite3_stmt* row = nullptr;
        const std::string sql =
            std::string("select CACHE_FILE, CACHED_SIZE, SYNC_STATE from ") + table + " where PATH = '/b/one.bin'";
        ASSERT_EQ(sqlite3_prepare_v2(other, sql.c_str(), -1, &row, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
        ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)), (to / "b/one.bin").string());
        EXPECT_EQ(sqlite3_column_int64(row, 1), 640000);
        EXPECT_EQ(sqlite3_column_int(row, 2), 0);
        sqlite3_finalize(row);
    }
    sqlite3_close(other);

    // Fetched again unchanged: the local copy matches the stored row, so it
    // is replaced in place and no conflicted copy appears.
    seen = kv.now().size();
    call(24, {{"command", "fetchItem"}, {"identifier", id_of("one.bin")}, {"toFolder", to.string()}});
    got = kv.wait(seen + 1);
    ASSERT_EQ(got.size(), seen + 1);
    EXPECT_EQ(json::parse(got.back().second).at("status"), "success");
    EXPECT_EQ(read_file(to / "b/one.bin"), one);
    EXPECT_EQ(std::distance(fs::directory_iterator(to / "b"), fs::directory_iterator()), 4);
}

// Large objects arrive in several reads: every byte must land at its own
// offset (a buffer refilled before its bytes are written shows as wrong
// bytes), a retried read included, and the progress reports must come in
// order, one per 640,000-byte mark.
TEST_F(TarnwellTest, LargeFetchesKeepEveryByteInPlaceAndReportEachMarkInOrder) {
    use_virtual_clock();
    ClientPortRecorder kv("kvclient");
    struct Case {
        std::string name;
        int64_t size;
        int failing_read;  // 0: none; else this read fails once and is retried
    };
    const std::vector<Case> cases = {
        {"just-past-first.bin", 1'048'577, 0},
        {"many-reads.bin", 21 * 1'048'576 + 12'345, 0},
        {"retried.bin", 13 * 1'048'576 + 7, 3},
    };
    std::vector<RepoObject> listing;
    for (const auto& c : cases) listing.push_back(entry(c.name, "", c.size));
    list_bucket(kv, listing);
    const fs::path to = home_.path() / "fp";
    int32_t msgid = 300;
    for (const auto& c : cases) {
        // Bytes that differ from one read to the next and within each.
        std::string bytes(static_cast<size_t>(c.size), '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        conn_.set_content(id_of(c.name), bytes);
        for (int i = 1; i < c.failing_read; ++i) conn_.script("download", ConnectionResultSuccess());
        if (c.failing_read) conn_.script("download", ConnectionResult(kResultServerError));

        const std::string answer = ask(kv, msgid, {{"command", "fetchItem"}, {"identifier", id_of(c.name)},
                                                   {"toFolder", to.string()}});
        EXPECT_EQ(json::parse(answer).at("status"), "success") << c.name << " " << answer;
        EXPECT_TRUE(read_file(to / "b" / c.name) == bytes) << c.name << ": the bytes differ";

        std::vector<int> percents;
        for (const auto& [id, text] : kv.now()) {
            if (id == msgid && text.find("progressPercentage") != std::string::npos)
                percents.push_back(json::parse(text).at("progressPercentage").get<int>());
        }
        std::vector<int> expected;
        for (int64_t mark = Tarnwell::kPieceSize; mark < c.size; mark += Tarnwell::kPieceSize)
            expected.push_back(static_cast<int>(static_cast<double>(mark) / c.size * 100.0));
        EXPECT_EQ(percents, expected) << c.name;
        ++msgid;
    }
    // Nothing but the items themselves is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(to / "b"), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(cases.size()));
}

TEST_F(TarnwellTest, FailedOrShortDownloadsAnswerAnErrorAndLeaveNoFile) {
    use_virtual_clock();
    ClientPortRecorder kv("kvclient");
    list_bucket(kv, {entry("broken.bin", "", 700000), entry("shrunk.bin", "", 700000), entry("gone.bin", "", 10)});
    conn_.set_content(id_of("shrunk.bin"), std::string(650000, 's'));
    const fs::path to = home_.path() / "fp";
    struct Case {
        std::string name;
        std::function<void()> script;
    };
    const std::vector<Case> cases = {
        {"broken.bin", [&] { conn_.set_default("download", ConnectionResult(kResultServerError)); }},
        {"shrunk.bin", [&] { conn_.set_default("download", ConnectionResult(ConnectionResultSuccess())); }},
        {"gone.bin", [&] { conn_.script("download", ConnectionResult(kResultNotFound)); }},
    };
    int msgid = 40;
    for (const auto& c : cases) {
        c.script();
        const size_t seen = kv.now().size();
        call(msgid, {{"command", "fetchItem"}, {"identifier", id_of(c.name)}, {"toFolder", to.string()}});
        auto got = kv.wait(seen + 1);
        // The last message under this id is the answer.
        std::string answer;
        for (size_t i = seen; i < got.size(); ++i) {
            if (got[i].first == msgid) answer = got[i].second;
        }
        for (int i = 0; i < 100 && json::parse(answer).contains("progressPercentage"); ++i) {
            std::this_thread::sleep_for(10ms);
            got = kv.now();
            answer = got.back().second;
        }
        EXPECT_EQ(json::parse(answer).at("status"), "error") << c.name << " " << answer;
        EXPECT_FALSE(fs::exists(to / "b" / c.name)) << c.name;
        ++msgid;
    }
    // No partial files either.
    EXPECT_EQ(std::distance(fs::directory_iterator(to / "b"), fs::directory_iterator()), 0);
    // A bounded number of attempts for the failing piece; the shrunk object
    // stops at the first empty piece (all 700,000 asked at once, 650,000
    // given, then nothing); one call for the vanished object.
    EXPECT_EQ(conn_.count("download"), static_cast<size_t>(Tarnwell::kPieceAttempts + 2 + 1));
}

// A file that cannot be written (here: past a file-size limit of this
// process, as on a full disk) fails the fetch however far the download ran
// ahead of the writes, and leaves no partial file behind.
TEST_F(TarnwellTest, AFetchWhoseFileCannotBeWrittenAnswersAnErrorAndLeavesNoFile) {
    use_virtual_clock();
    ClientPortRecorder kv("kvclient");
    struct Case {
        std::string name;
        int64_t size;
        rlim_t limit;  // bytes the file may hold
        bool ranged;   // read over ranged requests (the cases without come first)
    };
    const std::vector<Case> cases = {
        {"one-piece.bin", 200'000, 100'000, false},
        {"first-piece.bin", 3 * 1'048'576, 100'000, false},
        {"later-piece.bin", 30 * 1'048'576 + 5, 9 * 1'048'576 + 3, false},
        // The first piece goes into the file as it arrives, the others
        // through the writer.
        {"first-range.bin", 12 * 1'048'576, 100'000, true},
        {"later-range.bin", 12 * 1'048'576, 3 * 1'048'576 + 5, true},
    };
    std::vector<RepoObject> listing;
    for (const auto& c : cases) listing.push_back(entry(c.name, "", c.size));
    list_bucket(kv, listing);
    const fs::path to = home_.path() / "fp";
    struct sigaction ignore{}, old_action{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    int32_t msgid = 400;
    for (const auto& c : cases) {
        if (c.ranged) conn_.set_ranged();
        conn_.set_content(id_of(c.name), std::string(static_cast<size_t>(c.size), 'w'));
        struct rlimit low = saved;
        low.rlim_cur = c.limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
        const std::string answer = ask(kv, msgid, {{"command", "fetchItem"}, {"identifier", id_of(c.name)},
                                                   {"toFolder", to.string()}});
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(json::parse(answer).at("status"), "error") << c.name << " " << answer;
        EXPECT_FALSE(fs::exists(to / "b" / c.name)) << c.name;
        ++msgid;
    }
    ::sigaction(SIGXFSZ, &old_action, nullptr);
    EXPECT_EQ(std::distance(fs::directory_iterator(to / "b"), fs::directory_iterator()), 0);
}

namespace {

// Threads of this process.
size_t thread_count() {
    return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// The process's threads but the global queues' workers, whose pool may grow
// by one while a fetch's reports keep its workers busy on a loaded machine.
size_t threads_of_no_pool() { return thread_count() - orbisk::dispatch::global_worker_count(); }

// Bytes that differ from one piece to the next and within each.
std::string varied_bytes(int64_t size) {
    std::string bytes(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
}

// The ranges asked of `conn` with `operation` ("read_range": into a buffer,
// "read_range_to": into the file as they arrive), as offset and length.
std::vector<std::pair<off_t, off_t>> ranges_asked(const FakeConnection& conn, const std::string& operation) {
    std::vector<std::pair<off_t, off_t>> ranges;
    for (const std::string& call : conn.calls()) {
        std::vector<std::string> fields;
        std::stringstream parts(call);
        for (std::string field; std::getline(parts, field, '|');) fields.push_back(field);
        if (fields.size() == 5 && fields[0] == operation)
            ranges.emplace_back(std::stoll(fields[3]), std::stoll(fields[4]));
    }
    return ranges;
}

} // namespace

// A large object read over ranged requests at once whose answers come in
// reverse order: the partial file must still only grow from its first byte
// (a range written where it arrived would extend it past a missing one),
// every byte must land in place, and the progress reports come in order. A
// small object keeps the single streamed transfer.
TEST_F(TarnwellTest, RangesAnsweredOutOfOrderAreWrittenInOrder) {
    use_virtual_clock();
    ClientPortRecorder kv("kvclient");
    const int64_t size = 24 * 1'048'576 + 4321;
    list_bucket(kv, {entry("large.bin", "", size), entry("small.bin", "", 3 * 1'048'576)});
    const std::string bytes = varied_bytes(size);
    conn_.set_content(id_of("large.bin"), bytes);
    conn_.set_content(id_of("small.bin"), bytes.substr(0, 3 * 1'048'576));
    const fs::path to = home_.path() / "fp";

    // The first three ranges asked into buffers answer last first: each
    // waits until those above it have answered. While the lowest waits, the
    // partial file must end at or before it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<off_t> held;
    std::set<off_t> answered;
    bool reversed = true;          // every held range saw those above it answer
    int64_t file_while_held = -1;  // the partial file's size while the lowest waited
    off_t lowest = -1;
    conn_.set_ranged([&](off_t offset, off_t, const std::atomic<bool>*, std::string*) {
        const auto buffered = ranges_asked(conn_, "read_range");
        const bool into_buffer = std::any_of(buffered.begin(), buffered.end(),
                                             [&](const auto& range) { return range.first == offset; });
        std::unique_lock<std::mutex> lock(mutex);
        if (into_buffer && held.size() < 3 && std::find(held.begin(), held.end(), offset) == held.end()) {
            held.push_back(offset);
            changed.notify_all();
        }
        if (std::find(held.begin(), held.end(), offset) != held.end()) {
            const bool ok = changed.wait_for(lock, 10s, [&] {
                return held.size() == 3 && std::all_of(held.begin(), held.end(), [&](off_t other) {
                           return other <= offset || answered.count(other) != 0;
                       });
            });
            reversed = reversed && ok;
            if (offset == *std::min_element(held.begin(), held.end())) {
                // The ranges above have arrived: a writer that does not wait
                // for this one writes them now.
                auto partial_size = [&] {
                    for (const auto& item : fs::directory_iterator(to / "b")) {
                        if (item.path().filename().string().find(".partial-") != std::string::npos)
                            return static_cast<int64_t>(item.file_size());
                    }
                    return int64_t{-1};
                };
                lock.unlock();
                wait_until([&] { return partial_size() > offset; }, 500ms);
                const int64_t size_now = partial_size();
                lock.lock();
                file_while_held = size_now;
                lowest = offset;
            }
        }
        answered.insert(offset);
        changed.notify_all();
        return ConnectionResultSuccess();
    });

    const std::string answer = ask(kv, 600, {{"command", "fetchItem"}, {"identifier", id_of("large.bin")},
                                             {"toFolder", to.string()}});
    EXPECT_EQ(json::parse(answer).at("status"), "success") << answer;
    EXPECT_TRUE(read_file(to / "b/large.bin") == bytes) << "the bytes differ";
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(reversed) << "the ranges were not asked at once";
        EXPECT_GE(file_while_held, 0) << "no partial file while a range was held";
        EXPECT_LE(file_while_held, static_cast<int64_t>(lowest)) << "written past a range not yet arrived";
    }
    std::vector<int> percents;
    for (const auto& [id, text] : kv.now()) {
        if (id == 600 && text.find("progressPercentage") != std::string::npos)
            percents.push_back(json::parse(text).at("progressPercentage").get<int>());
    }
    std::vector<int> expected;
    for (int64_t mark = Tarnwell::kPieceSize; mark < size; mark += Tarnwell::kPieceSize)
        expected.push_back(static_cast<int>(static_cast<double>(mark) / size * 100.0));
    EXPECT_EQ(percents, expected);

    const size_t ranges = conn_.count("read_range");
    const std::string small = ask(kv, 601, {{"command", "fetchItem"}, {"identifier", id_of("small.bin")},
                                            {"toFolder", to.string()}});
    EXPECT_EQ(json::parse(small).at("status"), "success") << small;
    EXPECT_TRUE(read_file(to / "b/small.bin") == bytes.substr(0, 3 * 1'048'576));
    // Only the byte past its end is asked apart, which tells whether it grew.
    const auto asked = ranges_asked(conn_, "read_range");
    ASSERT_EQ(asked.size(), ranges + 1) << "a small object was read in ranges";
    EXPECT_EQ(asked.back(), std::make_pair(static_cast<off_t>(3 * 1'048'576), static_cast<off_t>(1)));
}

// The size of the fetch's partial file in `folder`, or -1 while there is none.
int64_t partial_file_size(const fs::path& folder) {
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) {
        if (item.path().filename().string().find(".partial-") != std::string::npos)
            return static_cast<int64_t>(item.file_size());
    }
    return -1;
}

// The first piece of a ranged read is the bytes of the first progress
// report and no more, and it is read and written before any other range is
// asked: a reader of the first bytes does not wait for more of them, nor for
// ranges that share the wire with them. Its bytes go into the file as they
// arrive: they are all there when its request ends.
TEST_F(TarnwellTest, TheFirstPieceOfARangedReadIsReadAndWrittenAlone) {
    use_virtual_clock();
    ClientPortRecorder kv("kvclient");
    const int64_t size = 12 * 1'048'576 + 17;
    list_bucket(kv, {entry("large.bin", "", size)});
    const std::string bytes = varied_bytes(size);
    conn_.set_content(id_of("large.bin"), bytes);
    const fs::path to = home_.path() / "fp";
    auto partial_size = [&] { return partial_file_size(to / "b"); };
    struct Asked {
        off_t offset;
        off_t length;
        int64_t written;  // the partial file's size when the range was asked
    };
    std::mutex mutex;
    std::vector<Asked> asked;
    conn_.set_ranged([&](off_t offset, off_t length, const std::atomic<bool>*, std::string*) {
        const int64_t written = partial_size();
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back({offset, length, written});
        return ConnectionResultSuccess();
    });

    const std::string answer = ask(kv, 650, {{"command", "fetchItem"}, {"identifier", id_of("large.bin")},
                                             {"toFolder", to.string()}});
    EXPECT_EQ(json::parse(answer).at("status"), "success") << answer;
    EXPECT_TRUE(read_file(to / "b/large.bin") == bytes) << "the bytes differ";
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0].offset, 0);
    EXPECT_EQ(asked[0].length, Tarnwell::kPieceSize) << "the first range is not the first piece";
    EXPECT_EQ(asked[0].written, Tarnwell::kPieceSize) << "the first piece was not written as its bytes came";
    for (size_t i = 1; i < asked.size(); ++i) {
        EXPECT_GE(asked[i].written, Tarnwell::kPieceSize)
            << "the range at " << asked[i].offset << " was asked before the first piece was written";
    }
}

// Two large objects fetched at once both arrive whole. The one that starts
// while the other is read asks at most two ranges at once (the processors,
// not the wire, set the pace then); the first, alone as it started, more.
TEST_F(TarnwellTest, LargeObjectsFetchedAtOnceArriveWholeWithFewerRangesEach) {
    use_virtual_clock();
    ClientPortRecorder kv("kvclient");
    const int64_t size = 16 * 1'048'576 + 3;
    list_bucket(kv, {entry("first.bin", "", size), entry("second.bin", "", size + 1'000)});
    const std::string first = varied_bytes(size);
    std::string second = varied_bytes(size + 1'000);
    std::reverse(second.begin(), second.end());
    conn_.set_content(id_of("first.bin"), first);
    conn_.set_content(id_of("second.bin"), second);
    const fs::path to = home_.path() / "fp";
    std::mutex mutex;
    std::map<std::string, int> running, most;
    std::atomic<bool> second_began{false};
    conn_.set_ranged([&](off_t, off_t, const std::atomic<bool>*, std::string*) {
        const std::string id = FakeConnection::answering_for();
        if (id == id_of("second.bin")) second_began = true;
        // The first object's ranges wait until the second one is read too.
        if (id == id_of("first.bin")) wait_until([&] { return second_began.load(); }, 10s);
        {
            std::lock_guard<std::mutex> lock(mutex);
            most[id] = std::max(most[id], ++running[id]);
        }
        std::this_thread::sleep_for(5ms);  // long enough for the object's other requests to meet this one
        std::lock_guard<std::mutex> lock(mutex);
        --running[id];
        return ConnectionResult(ConnectionResultSuccess());
    });

    call(660, {{"command", "fetchItem"}, {"identifier", id_of("first.bin")}, {"toFolder", to.string()}});
    ASSERT_TRUE(wait_until([&] { return !ranges_asked(conn_, "read_range_to").empty(); }, 10s));
    call(661, {{"command", "fetchItem"}, {"identifier", id_of("second.bin")}, {"toFolder", to.string()}});
    auto answered = [&](int32_t id) {
        for (const auto& [msgid, text] : kv.now())
            if (msgid == id && text.find("progressPercentage") == std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(wait_until([&] { return answered(660) && answered(661); }, 60s));
    EXPECT_TRUE(read_file(to / "b/first.bin") == first) << "the first object's bytes differ";
    EXPECT_TRUE(read_file(to / "b/second.bin") == second) << "the second object's bytes differ";
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_LE(most[id_of("second.bin")], 2);
    EXPECT_GE(most[id_of("first.bin")], 2) << "the first object's ranges never met: the test shows nothing";
}

// The range after the first piece also goes into the file as its bytes
// arrive, by the request that read the first piece, while the other requests
// start and read the ranges past it into buffers: a reader of the file goes
// on while they start, and nothing past that range is written before it.
TEST_F(TarnwellTest, TheRangeAfterTheFirstPieceIsWrittenAsItArrivesWhileTheOthersStart) {
    use_virtual_clock();
    ClientPortRecorder kv("kvclient");
    const int64_t size = 20 * 1'048'576 + 5;
    list_bucket(kv, {entry("large.bin", "", size)});
    const std::string bytes = varied_bytes(size);
    conn_.set_content(id_of("large.bin"), bytes);
    const fs::path to = home_.path() / "fp";
    std::atomic<bool> others_asked{false};  // a range was asked into a buffer while the second one was read
    std::atomic<int64_t> file_at_second{-1};  // the file's size once the second range's bytes came
    conn_.set_ranged([&](off_t offset, off_t, const std::atomic<bool>*, std::string*) {
        if (offset == Tarnwell::kPieceSize) {
            // Its bytes came before its answer: the answer waits for another request.
            others_asked = wait_until([&] { return !ranges_asked(conn_, "read_range").empty(); }, 10s);
            file_at_second = partial_file_size(to / "b");
        }
        return ConnectionResult(ConnectionResultSuccess());
    });

    const std::string answer = ask(kv, 655, {{"command", "fetchItem"}, {"identifier", id_of("large.bin")},
                                             {"toFolder", to.string()}});
    EXPECT_EQ(json::parse(answer).at("status"), "success") << answer;
    EXPECT_TRUE(read_file(to / "b/large.bin") == bytes) << "the bytes differ";
    const auto streamed = ranges_asked(conn_, "read_range_to");
    ASSERT_EQ(streamed.size(), 2u);
    EXPECT_EQ(streamed[0], std::make_pair(off_t{0}, off_t{Tarnwell::kPieceSize}));
    EXPECT_EQ(streamed[1].first, Tarnwell::kPieceSize);
    const off_t lead_end = streamed[1].first + streamed[1].second;
    EXPECT_LT(lead_end, size) << "no range was left for the other requests";
    EXPECT_TRUE(others_asked) << "the other requests waited for the second range";
    EXPECT_EQ(file_at_second.load(), lead_end)
        << "the second range was not written as it came, or a range past it was written first";
    for (const auto& [offset, length] : ranges_asked(conn_, "read_range"))
        EXPECT_GE(offset, lead_end) << "a range into a buffer overlaps the second one";
}

// A first piece whose request breaks off after its bytes came is asked
// again, and the bytes of the new answer take the place of those written
// before, from the first byte on: once the next range (read into the file as
// it arrives) has come, the file holds the piece once and then that range.
// When the new answer is another object
// under the name, the ranges after it (of the first) fail the fetch rather
// than mix the two in one file.
TEST_F(TarnwellTest, AFirstPieceCutShortIsAskedAgainAndItsBytesLandInPlace) {
    use_virtual_clock();
    ClientPortRecorder kv("kvclient");
    const int64_t size = 9 * 1'048'576 + 3;
    struct Case {
        std::string name;
        std::string retried_version;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"cut-once.bin", "v1", true},
        {"cut-then-replaced.bin", "v2", false},
    };
    std::vector<RepoObject> listing;
    for (const auto& c : cases) listing.push_back(entry(c.name, "", size));
    list_bucket(kv, listing);
    const std::string bytes = varied_bytes(size);
    const fs::path to = home_.path() / "fp";
    auto partial_size = [&] { return partial_file_size(to / "b"); };
    int32_t msgid = 660;
    for (const auto& c : cases) {
        conn_.set_content(id_of(c.name), bytes);
        std::atomic<int> first_reads{0};
        std::atomic<int64_t> held_at_second{-1};  // the file's size when the second range answered
        conn_.set_ranged([&](off_t offset, off_t, const std::atomic<bool>*, std::string* version) {
            // The ranges past the second answer after it.
            if (offset == Tarnwell::kPieceSize) held_at_second = partial_size();
            if (offset > Tarnwell::kPieceSize) wait_until([&] { return held_at_second.load() >= 0; }, 10s);
            if (offset != 0) return ConnectionResult(ConnectionResultSuccess());
            if (first_reads++ == 0) return ConnectionResult(kResultNetworkFailure);
            *version = c.retried_version;
            return ConnectionResult(ConnectionResultSuccess());
        });
        const std::string answer = ask(kv, msgid++, {{"command", "fetchItem"}, {"identifier", id_of(c.name)},
                                                     {"toFolder", to.string()}});
        EXPECT_EQ(first_reads.load(), 2) << c.name;
        const auto streamed = ranges_asked(conn_, "read_range_to");
        const auto second = std::find_if(streamed.rbegin(), streamed.rend(),
                                         [](const auto& range) { return range.first == Tarnwell::kPieceSize; });
        ASSERT_NE(second, streamed.rend()) << c.name << ": the range after the first piece was not streamed";
        EXPECT_EQ(held_at_second.load(), Tarnwell::kPieceSize + second->second) << c.name;
        if (c.succeeds) {
            EXPECT_EQ(json::parse(answer).at("status"), "success") << c.name << " " << answer;
            EXPECT_TRUE(read_file(to / "b" / c.name) == bytes) << c.name << ": the bytes differ";
        } else {
            EXPECT_EQ(json::parse(answer).at("status"), "error") << c.name << " " << answer;
            EXPECT_NE(answer.find("changed"), std::string::npos) << c.name << " " << answer;
            EXPECT_FALSE(fs::exists(to / "b" / c.name)) << c.name;
        }
    }
}

// A range that finally fails, comes from another version of the object, or
// finds the object gone fails the whole fetch: the ranges under way are
// cancelled (not waited out), no further range is asked, no partial file is
// left and no thread of the fetch outlives it. The first piece, read alone
// before the others, answers at once.
TEST_F(TarnwellTest, AFailedRangeFailsTheFetchAndStopsTheOthers) {
    use_virtual_clock();
    ClientPortRecorder kv("kvclient");
    const int64_t size = 24 * 1'048'576;
    std::vector<RepoObject> listing;
    for (const char* name : {"broken.bin", "changed.bin", "gone.bin"}) listing.push_back(entry(name, "", size));
    list_bucket(kv, listing);
    const fs::path to = home_.path() / "fp";
    fs::create_directories(to / "b");

    struct State {
        std::mutex mutex;
        off_t failing = -1;      // the range that fails: the first past offset 0 to be asked
        bool second_asked = false;
        bool cancelled = true;   // every held range saw the cancel flag
    };
    // How the failing range answers, and what the others do.
    using Answer = std::function<ConnectionResult(State&, off_t, const std::atomic<bool>*, std::string*)>;
    auto wait_for_cancel = [](State& state, const std::atomic<bool>* cancel) {
        const bool seen = wait_until([&] { return cancel != nullptr && *cancel; }, 10s);
        std::lock_guard<std::mutex> lock(state.mutex);
        state.cancelled = state.cancelled && seen;
        return ConnectionResult(kResultNetworkFailure);
    };
    struct Case {
        std::string name;
        Answer answer;
        std::string error;
        size_t reads;  // most ranges that may be asked (the first piece, then
                       // one per stream at most: a thread that starts late
                       // sees the failure and asks none); 0: not counted
    };
    const std::vector<Case> cases = {
        {"broken.bin",
         [&](State& state, off_t offset, const std::atomic<bool>* cancel, std::string*) {
             {
                 std::lock_guard<std::mutex> lock(state.mutex);
                 if (offset != 0 && (state.failing < 0 || state.failing == offset)) {
                     state.failing = offset;
                     return ConnectionResult(kResultServerError);
                 }
             }
             return wait_for_cancel(state, cancel);
         },
         "the download failed", static_cast<size_t>(Tarnwell::kPieceAttempts) + 3},
        {"changed.bin",
         [&](State& state, off_t offset, const std::atomic<bool>* cancel, std::string* version) -> ConnectionResult {
             // The first two ranges past offset 0 answer at once, from
             // two versions.
             std::unique_lock<std::mutex> lock(state.mutex);
             if (offset != 0 && state.failing < 0) {
                 state.failing = offset;
                 return ConnectionResultSuccess();
             }
             if (offset != 0 && !state.second_asked) {
                 state.second_asked = true;
                 *version = "v2";
                 return ConnectionResultSuccess();
             }
             lock.unlock();
             return wait_for_cancel(state, cancel);
         },
         "changed", 0},
        {"gone.bin",
         [&](State& state, off_t offset, const std::atomic<bool>* cancel, std::string*) {
             {
                 std::lock_guard<std::mutex> lock(state.mutex);
                 if (offset != 0 && state.failing < 0) {
                     state.failing = offset;
                     return ConnectionResult(kResultNotFound);
                 }
             }
             return wait_for_cancel(state, cancel);
         },
         "no longer exists", 4},
    };
    // The first piece is written before a range fails, so a progress report
    // is sent from a worker of the global queue and taken by the client's
    // port on another; such workers stay for later blocks: two are started
    // before the threads are counted.
    {
        auto both = std::make_shared<std::latch>(2);
        auto ended = std::make_shared<std::latch>(2);
        for (int i = 0; i < 2; ++i) {
            orbisk::dispatch::global_queue(orbisk::dispatch::Priority::default_).async([both, ended] {
                both->arrive_and_wait();
                ended->count_down();
            });
        }
        ended->wait();
    }
    for (const auto& c : cases) {
        conn_.set_content(id_of(c.name), varied_bytes(size));
        State state;
        conn_.set_ranged([&](off_t offset, off_t, const std::atomic<bool>* cancel, std::string* version) {
            if (offset == 0) return ConnectionResult(ConnectionResultSuccess());
            return c.answer(state, offset, cancel, version);
        });
        conn_.clear_calls();
        const size_t threads = threads_of_no_pool();
        RepoObject row = db_->get_by_id(id_of(c.name), false, "FILES").second;
        std::string error;
        EXPECT_EQ(tw_->download_entry(row, to.string(), 700, "", &error), -1) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        // Fewer is no fault: a worker that a busy machine added to the
        // global queue's pool retires once the clock passes its idle limit,
        // which the retries' waits can bring about during a later case.
        EXPECT_LE(threads_of_no_pool(), threads) << c.name << ": a thread of the fetch outlived it";
        EXPECT_TRUE(state.cancelled) << c.name << ": a range under way was waited out";
        if (c.reads != 0) {
            EXPECT_LE(conn_.count("read_range"), c.reads) << c.name << ": a range was asked after the failure";
        }
        EXPECT_TRUE(fs::is_empty(to / "b")) << c.name << ": a file was left";
    }
}

// An object read in one piece from a backend with ranged reads is read by
// the fetch's own requests, not over a streamed transfer; one that comes
// short, changes between reads, keeps failing or is gone fails the fetch and
// leaves no file.
TEST_F(TarnwellTest, ASmallObjectIsReadByTheFetchsOwnRequests) {
    use_virtual_clock();
    ClientPortRecorder kv("kvclient");
    std::vector<RepoObject> listing;
    for (const char* name : {"small.bin", "grown.bin", "shrunk.bin", "changed.bin", "broken.bin", "gone.bin"})
        listing.push_back(entry(name, "", 5000));
    list_bucket(kv, listing);
    const fs::path to = home_.path() / "fp";
    fs::create_directories(to / "b");
    struct Case {
        std::string name;
        size_t content;                    // bytes the store holds
        FakeConnection::RangeAnswer answer; // none: every read succeeds
        std::string error;                 // "" when the fetch succeeds
        size_t reads;
    };
    const std::vector<Case> cases = {
        {"small.bin", 5000, {}, "", 1},
        {"grown.bin", 7000, {}, "longer", 1},
        {"shrunk.bin", 3000, {}, "shorter", 2},
        {"changed.bin", 3000,
         [](off_t offset, off_t, const std::atomic<bool>*, std::string* version) {
             if (offset != 0) *version = "v2";
             return ConnectionResultSuccess();
         },
         "changed", 2},
        {"broken.bin", 5000,
         [](off_t, off_t, const std::atomic<bool>*, std::string*) { return ConnectionResult(kResultServerError); },
         "failed", static_cast<size_t>(Tarnwell::kPieceAttempts)},
        {"gone.bin", 5000,
         [](off_t, off_t, const std::atomic<bool>*, std::string*) { return ConnectionResult(kResultNotFound); },
         "no longer exists", 1},
    };
    for (const auto& c : cases) {
        const std::string bytes = varied_bytes(static_cast<int64_t>(c.content));
        conn_.set_content(id_of(c.name), bytes);
        conn_.set_ranged(c.answer);
        conn_.clear_calls();
        RepoObject row = db_->get_by_id(id_of(c.name), false, "FILES").second;
        std::string error;
        const int result = tw_->download_entry(row, to.string(), 800, "", &error);
        EXPECT_EQ(conn_.count("download"), 0u) << c.name << ": read over a streamed transfer";
        EXPECT_EQ(conn_.count("read_range"), c.reads) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(result, 0) << c.name << ": " << error;
            EXPECT_TRUE(read_file(to / "b" / c.name) == bytes) << c.name << ": the bytes differ";
            fs::remove(to / "b" / c.name);
        } else {
            EXPECT_EQ(result, -1) << c.name;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        }
        EXPECT_TRUE(fs::is_empty(to / "b")) << c.name << ": a file was left";
    }
}

// An object that changed on the store since it was listed, to another size,
// is fetched whole as it is now: its folder is listed again and the fetch
// made once more, and the answer carries the new size. Neither the first
// bytes of the new object at the old size nor a failure is handed over.
TEST_F(TarnwellTest, AnObjectChangedSinceItsListingIsFetchedAsItIsNow) {
    use_virtual_clock();
    ClientPortRecorder kv("kvclient");
    constexpr int64_t kLarge = 9 * 1'048'576;  // read over several ranged requests
    struct Case {
        std::string name;
        int64_t listed, now;
    };
    const std::vector<Case> cases = {
        {"grew.txt", 5000, 7000},
        {"shrank.txt", 5000, 3000},
        {"grew-medium.bin", 3 * 1'048'576, 3 * 1'048'576 + 10},
        {"shrank-medium.bin", 3 * 1'048'576, 2 * 1'048'576 + 10},
        {"grew-large.bin", kLarge, kLarge + 5000},
        {"shrank-large.bin", kLarge, kLarge - 1'048'576 - 100},
    };
    std::vector<RepoObject> listed, now;
    for (const auto& c : cases) {
        listed.push_back(entry(c.name, "", c.listed));
        now.push_back(entry(c.name, "", c.now, 0, 1600000060));
    }
    list_bucket(kv, listed);
    conn_.set_listing("/b", now);
    conn_.set_ranged();
    const fs::path to = home_.path() / "fp";
    int32_t msgid = 720;
    for (const auto& c : cases) {
        const std::string bytes = varied_bytes(c.now);
        conn_.set_content(id_of(c.name), bytes);
        const json answer = json::parse(ask(kv, msgid++, {{"command", "fetchItem"}, {"identifier", id_of(c.name)},
                                                          {"toFolder", to.string()}}));
        ASSERT_EQ(answer.at("status"), "success") << c.name << " " << answer;
        EXPECT_EQ(answer.at("item").at("size"), c.now) << c.name;
        EXPECT_TRUE(read_file(to / "b" / c.name) == bytes) << c.name << ": the bytes differ";
        // REMOTE takes the new size before the fetch; the fetched copy's
        // FILES row follows the answer.
        EXPECT_EQ(db_->get_by_id(id_of(c.name), false, "REMOTE").second.size, c.now) << c.name << " in REMOTE";
        EXPECT_TRUE(wait_until([&] { return db_->get_by_id(id_of(c.name), false, "FILES").second.size == c.now; },
                               5000ms))
            << c.name << " in FILES";
    }
}

TEST_F(TarnwellTest, FetchStaysInsideToFolder) {
    ClientPortRecorder kv("kvclient");
    list_bucket(kv, {entry("f.txt", "", 4)});
    conn_.set_content(id_of("f.txt"), "data");
    const fs::path outside = home_.path() / "outside";
    fs::create_directories(outside);
    // A link planted where the bucket's folder goes is not followed.
    const fs::path to = home_.path() / "fp";
    fs::create_directories(to);
    fs::create_symlink(outside, to / "b");
    call(50, {{"command", "fetchItem"}, {"identifier", id_of("f.txt")}, {"toFolder", to.string()}});
    auto got = kv.wait(3);
    EXPECT_EQ(json::parse(got.back().second).at("status"), "error");
    EXPECT_TRUE(fs::is_empty(outside));

    // Rows whose paths would climb out or are not absolute are refused.
    for (const std::string bad : {"/b/../../escape", "/b//x", "/b/./x"}) {
        RepoObject row = entry(basename_from_path(bad), "bad-" + std::to_string(bad.size()), 3);
        row.path = bad;
        db_->put(bad, row, true, "FILES");
        std::string error;
        EXPECT_EQ(tw_->download_entry(row, to.string(), 51, "", &error), -1) << bad;
        EXPECT_NE(error.find("inside"), std::string::npos) << error;
    }
    std::string error;
    RepoObject plain = entry("f.txt", id_of("f.txt"), 4);
    plain.path = "/b/f.txt";
    EXPECT_EQ(tw_->download_entry(plain, "relative/folder", 52, "", &error), -1);
    EXPECT_FALSE(fs::exists(home_.path().parent_path() / "escape"));
}

TEST_F(TarnwellTest, DivergingLocalCopyBecomesAConflictedCopyAndFiftyTakenNamesFail) {
    orbisk::VirtualClock& clock = use_virtual_clock();
    ClientPortRecorder kv("kvclient");
    list_bucket(kv, {entry("report.pdf", "", 3), entry("README", "", 3)});
    conn_.set_content(id_of("report.pdf"), "new");
    conn_.set_content(id_of("README"), "new");
    const fs::path to = home_.path() / "fp";
    fs::create_directories(to / "b");
    std::ofstream(to / "b/report.pdf") << "local edit";
    call(60, {{"command", "fetchItem"}, {"identifier", id_of("report.pdf")}, {"toFolder", to.string()}});
    auto got = kv.wait(3);
    EXPECT_EQ(json::parse(got.back().second).at("status"), "success");
    EXPECT_EQ(read_file(to / "b/report.pdf"), "new");
    const std::time_t now = std::chrono::system_clock::to_time_t(clock.wall_now());
    std::tm local{};
    localtime_r(&now, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    const std::string stamp = std::string("conflicted copy ") + date;
    EXPECT_EQ(read_file(to / "b" / ("report.pdf (" + stamp + ").pdf")), "local edit");

    // Every conflicted-copy name taken: the local file is kept and the fetch fails.
    std::ofstream(to / "b/README") << "mine";
    std::ofstream(to / "b" / ("README (" + stamp + ")")) << "taken";
    for (int n = 1; n < Tarnwell::kConflictAttempts; ++n) {
        std::ofstream(to / "b" / ("README (" + stamp + " (" + std::to_string(n) + "))")) << "taken";
    }
    call(61, {{"command", "fetchItem"}, {"identifier", id_of("README")}, {"toFolder", to.string()}});
    got = kv.wait(4);
    EXPECT_EQ(json::parse(got.back().second).at("status"), "error");
    EXPECT_EQ(read_file(to / "b/README"), "mine");
}

TEST_F(TarnwellTest, UploadGivesIdlessItemsFreshIdsAndAnswersFoldersWithTheirRecord) {
    ClientPortRecorder kv("kvclient");
    list_bucket(kv, {});
    const fs::path src = home_.path() / "src";
    fs::create_directories(src / "folder");
    std::ofstream(src / "one.txt") << "12345";
    std::ofstream(src / "two.txt") << "12";
    // The backend answers without ids, as SFTP and WebDAV do.
    conn_.set_default("upload", ConnectionResult(RepoObject()));
    conn_.set_default("mkdir", ConnectionResult(RepoObject()));

    const std::string a = ask(kv, 70, {{"command", "uploadItemAtPath"}, {"path", (src / "one.txt").string()},
                                       {"parentID", bucket_id_}, {"name", "one.txt"}, {"mtime", "1234"}});
    const std::string b = ask(kv, 71, {{"command", "uploadItemAtPath"}, {"path", (src / "two.txt").string()},
                                       {"parentID", kRootId}, {"name", "two.txt"}, {"mtime", "0"}});
    const std::string c = ask(kv, 72, {{"command", "uploadItemAtPath"}, {"path", (src / "folder").string()},
                                       {"parentID", bucket_id_}, {"name", "folder"}, {"mtime", "0"}});
    const json ja = json::parse(a), jb = json::parse(b), jc = json::parse(c);
    EXPECT_EQ(ja.at("path"), "/b/one.txt");
    EXPECT_EQ(ja.at("size"), 5);
    EXPECT_EQ(ja.at("mtime"), 1234);
    EXPECT_EQ(jb.at("path"), "/two.txt");
    EXPECT_EQ(jb.at("parentID"), "0");
    EXPECT_EQ(jc.at("path"), "/b/folder");
    EXPECT_EQ(jc.at("folder"), 1);
    const std::regex hex32("[0-9A-F]{32}");
    for (const json* j : {&ja, &jb, &jc}) EXPECT_TRUE(std::regex_match(j->at("itemID").get<std::string>(), hex32));
    EXPECT_NE(ja.at("itemID"), jb.at("itemID"));

    // Unknown parent: "ok"; a name that is not one path component: "{}".
    EXPECT_EQ(ask(kv, 73, {{"command", "uploadItemAtPath"}, {"path", (src / "one.txt").string()},
                           {"parentID", "nope"}, {"name", "x"}, {"mtime", "0"}}),
              "ok");
    EXPECT_EQ(ask(kv, 74, {{"command", "uploadItemAtPath"}, {"path", (src / "one.txt").string()},
                           {"parentID", kRootId}, {"name", "../x"}, {"mtime", "0"}}),
              "{}");
    // A conflict leaves the mark on the local row and answers "{}".
    conn_.script("upload", ConnectionResult(kResultConflict));
    EXPECT_EQ(ask(kv, 75, {{"command", "uploadItemAtPath"}, {"path", (src / "one.txt").string()},
                           {"parentID", bucket_id_}, {"name", "c.txt"}, {"mtime", "0"}}),
              "{}");
    EXPECT_EQ(db_->get("/b/c.txt", "LOCAL").second.etag, "CONFLICT");

    // An S3 record names its parent by path; the answer keeps the parent the
    // extension named, for files as for folders.
    conn_.set_option("type", "s3");
    RepoObject uploaded;
    uploaded.id = "/b/s3.txt";
    uploaded.path = "/b/s3.txt";
    uploaded.parent_id = "/b";
    conn_.script("upload", ConnectionResult(uploaded));
    const json s3 = json::parse(ask(kv, 76, {{"command", "uploadItemAtPath"}, {"path", (src / "one.txt").string()},
                                             {"parentID", bucket_id_}, {"name", "s3.txt"}, {"mtime", "0"}}));
    EXPECT_EQ(s3.at("parentID"), bucket_id_);
    EXPECT_EQ(db_->get("/b/s3.txt", "FILES").second.parent_id, bucket_id_);
}

TEST_F(TarnwellTest, RenameMovesRowsAndDeleteAnswersItsOutcomeToTheExtension) {
    ClientPortRecorder kv("kvclient");
    list_bucket(kv, {entry("a.txt", "", 3), entry("d", "", 0, 1)});
    conn_.set_default("rename", ConnectionResult(RepoObject()));
    const std::string renamed = ask(kv, 80, {{"command", "updateItem"}, {"identifier", id_of("a.txt")},
                                             {"parentID", bucket_id_}, {"name", "b.txt"}, {"mtime", 5}});
    EXPECT_EQ(json::parse(renamed).at("path"), "/b/b.txt");
    // Without the extension's port the synchronous reply is the answer.
    kv.close();
    auto old_port = tw_->client(Tarnwell::Client::kv);
    ASSERT_TRUE(wait_until([&] { return !old_port->is_valid(); }, 5000ms));
    const std::string moved = call(81, {{"command", "updateItem"}, {"identifier", id_of("a.txt")},
                                        {"parentID", kRootId}, {"name", "b.txt"}, {"mtime", 5}});
    EXPECT_EQ(json::parse(moved).at("path"), "/b.txt");
    EXPECT_EQ(json::parse(moved).at("parentID"), "0");
    EXPECT_TRUE(db_->get("/b.txt", "FILES").first);
    EXPECT_FALSE(db_->get("/b/b.txt", "FILES").first);

    // Delete: the real outcome, also to the extension's port.
    ClientPortRecorder extension("kvclient");
    conn_.script("unlink", ConnectionResult(kResultServerError));
    EXPECT_EQ(call(82, {{"command", "deleteItem"}, {"identifier", id_of("a.txt")}, {"recursive", "false"}}), "error");
    EXPECT_TRUE(db_->get("/b.txt", "FILES").first);
    EXPECT_EQ(call(83, {{"command", "deleteItem"}, {"identifier", id_of("a.txt")}, {"recursive", "false"}}), "ok");
    EXPECT_FALSE(db_->get("/b.txt", "FILES").first);
    // A folder of a path-based drive is emptied through the search first; a
    // search that fails stops the delete instead of asking again for ever.
    conn_.set_option("type", "s3");
    conn_.clear_calls();
    EXPECT_EQ(call(84, {{"command", "deleteItem"}, {"identifier", id_of("d")}}), "error");
    EXPECT_EQ(conn_.count("unlink"), 0u);
    auto got = extension.wait(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[got.size() - 3], std::make_pair(82, std::string("error")));
    EXPECT_EQ(got[got.size() - 2], std::make_pair(83, std::string("ok")));
    EXPECT_EQ(got[got.size() - 1], std::make_pair(84, std::string("error")));
}

// A time and a mode the extension sets (touch -d, chmod through the host)
// stay in the item's record through later listings of the same object; a
// new object from another client brings the store's time back, the mode
// stays (the store keeps none).
TEST_F(TarnwellTest, ATimeAndAModeSetThroughTheExtensionStayOverListings) {
    ClientPortRecorder kv("kvclient");
    RepoObject stored = entry("run.sh", "", 12);
    stored.etag = "\"first\"";
    list_bucket(kv, {stored});
    const std::string id = id_of("run.sh");
    const json set = json::parse(ask(kv, 90, {{"command", "updateItem"}, {"identifier", id}, {"parentID", bucket_id_},
                                              {"name", "run.sh"}, {"mtime", 1000000000}, {"mode", 0751}}));
    EXPECT_EQ(set.at("mtime"), 1000000000);
    EXPECT_EQ(set.at("mode"), 0751);
    EXPECT_EQ(conn_.count("rename"), 0u);

    const auto relisted = [&](const RepoObject& object) {
        list_bucket(kv, {object});
        for (const auto& e : listed_) {
            if (e.at("name") == "run.sh") return e;
        }
        ADD_FAILURE() << "run.sh is not listed";
        return json();
    };
    json again = relisted(stored);
    EXPECT_EQ(again.at("mtime"), 1000000000);
    EXPECT_EQ(again.value("mode", -1), 0751);

    RepoObject replaced = entry("run.sh", "", 12, 0, 1700000000);
    replaced.etag = "\"second\"";
    again = relisted(replaced);
    EXPECT_EQ(again.at("mtime"), 1700000000);
    EXPECT_EQ(again.value("mode", -1), 0751);
}

// Renaming a folder's own object on a backend that copies object by object
// would leave everything below behind: such a rename is refused, the folder
// answered unchanged and nothing sent to the backend.
TEST_F(TarnwellTest, AFolderIsRenamedOnlyWhereTheBackendRenamesFolders) {
    ClientPortRecorder kv("kvclient");
    list_bucket(kv, {entry("d", "", 0, 1)});
    conn_.set_default("rename", ConnectionResult(RepoObject()));
    const json request = {{"command", "updateItem"}, {"identifier", id_of("d")},
                          {"parentID", bucket_id_}, {"name", "e"}, {"mtime", 5}};
    // With the extension's port, a rename answers there.
    auto renamed_path = [&](int32_t msgid) -> std::string {
        call(msgid, request);
        auto answer = kv.answer(msgid);
        return answer ? json::parse(*answer).at("path").get<std::string>() : "<no answer>";
    };
    conn_.set_can_rename_dir(false);
    EXPECT_EQ(renamed_path(90), "/b/d");
    EXPECT_EQ(conn_.count("rename"), 0u);
    EXPECT_TRUE(db_->get("/b/d", "FILES").first);
    EXPECT_FALSE(db_->get("/b/e", "FILES").first);

    conn_.set_can_rename_dir(true);
    EXPECT_EQ(renamed_path(91), "/b/e");
    EXPECT_EQ(conn_.count("rename"), 1u);
    EXPECT_TRUE(db_->get("/b/e", "FILES").first);
}

// On S3 a folder may be only the prefix of its keys: deleting its last item
// writes the folder's marker first, so the folder stays until it is removed.
TEST_F(TarnwellTest, DeletingTheLastItemOfAnS3FolderKeepsTheFolder) {
    ClientPortRecorder kv("kvclient");
    conn_.set_option("type", "s3");
    list_bucket(kv, {entry("d", "", 0, 1), entry("top.txt", "", 1)});
    const std::string folder = id_of("d");
    const std::string top = id_of("top.txt");
    conn_.set_listing("/b/d", {entry("x", "", 1), entry("y", "", 1)});
    call(3, {{"command", "enumerateItemsJSON"}, {"identifier", folder}});
    listed_ = json::parse(kv.wait(3).back().second);
    const std::string x = id_of("x"), y = id_of("y");

    conn_.clear_calls();
    EXPECT_EQ(call(92, {{"command", "deleteItem"}, {"identifier", x}, {"recursive", "false"}}), "ok");
    EXPECT_EQ(conn_.count("mkdir"), 0u) << "y still holds the folder";
    EXPECT_EQ(call(93, {{"command", "deleteItem"}, {"identifier", y}, {"recursive", "false"}}), "ok");
    ASSERT_EQ(conn_.count("mkdir"), 1u);
    EXPECT_EQ(conn_.calls()[1].rfind("mkdir|d|/b|", 0), 0u) << conn_.calls()[1];
    EXPECT_EQ(call(94, {{"command", "deleteItem"}, {"identifier", top}, {"recursive", "false"}}), "ok");
    EXPECT_EQ(conn_.count("mkdir"), 1u) << "a bucket needs no marker";
}

TEST_F(TarnwellTest, SearchEndsOnAFailedCallAndS3CommandsOnOtherDrivesAnswerError) {
    ClientPortRecorder ui("kvuiclient", "");
    ClientPortRecorder action("kvactionclient");
    // The base search fails without moving its token: one last page.
    EXPECT_EQ(call(90, {{"command", "searchBucket"}, {"identifier", "b"}, {"searchString", "x"}}),
              Tarnwell::reply_from());
    auto got = ui.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(90, std::string(R"({"items":null,"more":false,"status":"success"})")));

    EXPECT_EQ(call(91, {{"command", "listKMS"}, {"identifier", "/b"}}), Tarnwell::reply_from());
    EXPECT_EQ(call(92, {{"command", "setObjectStorageClass"}, {"identifier", "/b/x"}, {"storageClass", "GLACIER"}}),
              Tarnwell::reply_from());
    EXPECT_EQ(call(93, {{"command", "getBucketPolicy"}, {"identifier", "b"}}), Tarnwell::reply_from());
    EXPECT_EQ(call(94, {{"command", "getBuckets"}}), Tarnwell::reply_from());
    EXPECT_EQ(call(95, {{"command", "setBucketVersioning"}, {"identifier", "b"}, {"enable", "yes"}}),
              "invalid request: \"enable\" must be a boolean");
    got = ui.wait(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1], std::make_pair(91, std::string("error")));
    EXPECT_EQ(got[2], std::make_pair(92, std::string("error")));
    EXPECT_EQ(got[3], std::make_pair(93, std::string("error")));
    EXPECT_EQ(got[4], std::make_pair(94, std::string("")));
    auto copies = action.wait(3);
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[0].first, 91);
    EXPECT_EQ(copies[1].first, 92);
    EXPECT_EQ(copies[2].first, 93);
}

TEST_F(TarnwellTest, ServerPortAnswersAClientProcessAndStopsOnTheFlag) {
    ClientPortRecorder ui("kvuiclient");
    auto server = mp::RemotePort::open(Tarnwell::port_name("kvserver", kDrive));
    ASSERT_TRUE(server);
    mp::ReplyData reply;
    ASSERT_EQ(server->send_request(7, R"({"command":"status"})", 1000ms, 5000ms, reply), mp::SendResult::success);
    EXPECT_EQ(reply, Tarnwell::reply_from());
    EXPECT_EQ(ui.wait(1).at(0), std::make_pair(7, std::string("active")));

    // The main loop serves until the flag leaves 0.
    tw_->destroy_port();
    std::atomic<int> quit{0};
    std::thread engine([&] { tw_->tarnwell({{"id", kDrive}}, &quit); });
    std::shared_ptr<mp::RemotePort> again;
    for (int i = 0; i < 200 && !again; ++i) {
        again = mp::RemotePort::open(Tarnwell::port_name("kvserver", kDrive));
        if (!again) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(again);
    quit = 1;
    quit.notify_all();
    engine.join();
    EXPECT_FALSE(mp::RemotePort::open(Tarnwell::port_name("kvserver", kDrive)));
}


TEST_F(TarnwellTest, RemoteTextThatIsNotUtf8AndCommandsThatThrowAnswerInsteadOfEndingTheProcess) {
    // The peer answers an object's metadata and an error message in Latin-1.
    FakeS3 fake;
    MemoryKeychain keychain;
    auto s3 = make_s3_drive(keychain, fake.endpoint(), "AKID", "secret");
    FakeReply head;
    head.headers = {{"x-amz-meta-note", "caf\xE9"}, {"Content-Length", "0"}};
    fake.server().script("HEAD", "/b/x.txt", head, -1);
    FakeReply refused;
    refused.status = 400;
    refused.body = "<Error><Code>Bad</Code><Message>caf\xE9 ferm\xE9</Message></Error>";
    fake.server().script("PUT", "", refused, -1);
    Tarnwell server(db_.get(), s3.get());
    tw_.reset();  // the drive's name belongs to the S3 server now
    ASSERT_TRUE(server.create_port(kDrive));
    ClientPortRecorder ui("kvuiclient");
    ClientPortRecorder kv("kvclient");

    EXPECT_EQ(server.message_callback2(1, json{{"command", "getObjectMetadata"}, {"identifier", "/b/x.txt"}}.dump()),
              Tarnwell::reply_from());
    EXPECT_EQ(server.message_callback2(2, json{{"command", "setBucketVersioning"}, {"identifier", "b"},
                                               {"enable", true}}.dump()),
              Tarnwell::reply_from());
    const auto metadata = ui.answer(1);
    const auto refusal = ui.answer(2);
    ASSERT_TRUE(metadata && refusal);
    const std::string replaced = "caf\xEF\xBF\xBD";  // U+FFFD for the byte that is not UTF-8
    EXPECT_EQ(json::parse(*metadata).at("x-amz-meta-note"), replaced) << *metadata;
    EXPECT_EQ(json::parse(*refusal).at("message"), replaced + " ferm\xEF\xBF\xBD") << *refusal;

    // A command that throws is answered "error", and the next one is served.
    FakeConnection throwing;
    throwing.set_option("type", "sftp");
    throwing.throw_from("listdir", "backend exploded");
    throwing.throw_from("unlink", "backend exploded");
    RepoObject row = entry("gone.txt", "g1", 3);
    row.path = "/gone.txt";
    db_->put(row.path, row, true, "FILES");
    Tarnwell other(db_.get(), &throwing);
    server.destroy_port();
    ASSERT_TRUE(other.create_port(kDrive));
    EXPECT_EQ(other.message_callback2(3, json{{"command", "enumerateItemsJSON"}, {"identifier", "0"}}.dump()),
              Tarnwell::reply_from());
    EXPECT_EQ(kv.answer(3), std::optional<std::string>("error"));
    EXPECT_EQ(other.message_callback2(4, json{{"command", "deleteItem"}, {"identifier", "g1"}}.dump()), "error");
    EXPECT_EQ(kv.answer(4), std::optional<std::string>("error"));
    EXPECT_TRUE(db_->get("/gone.txt", "FILES").first);
    EXPECT_EQ(other.message_callback2(5, json{{"command", "itemForIdentifier"}, {"identifier", kRootId}}.dump()),
              Tarnwell::reply_from());
    EXPECT_TRUE(kv.answer(5).has_value());
}

// The server's own port, as a client process reaches it: the dispatcher then
// runs on the port's queue and the test thread stays free.
std::shared_ptr<mp::RemotePort> open_server() {
    std::shared_ptr<mp::RemotePort> server;
    wait_until([&] { return (server = mp::RemotePort::open(Tarnwell::port_name("kvserver", kDrive))) != nullptr; },
               5000ms);
    return server;
}

void post(mp::RemotePort& server, int32_t msgid, const json& request) {
    EXPECT_EQ(server.send(msgid, request.dump(), 1000ms), mp::SendResult::success) << request;
}

TEST_F(TarnwellTest, StoppingWhileACommandRunsWaitsForItBeforeTheServerGoes) {
    // A rename without the extension's port runs in the dispatcher itself; an
    // upload runs on a block. Either way the server must outlive the command.
    struct Case {
        std::string operation;
        bool extension;
    };
    const fs::path src = home_.path() / "src";
    fs::create_directories(src);
    std::ofstream(src / "up.txt") << "12345";
    for (const Case& c : {Case{"rename", false}, Case{"upload", true}}) {
        SCOPED_TRACE(c.operation);
        if (!tw_) tw_ = std::make_unique<Tarnwell>(db_.get(), &conn_);
        tw_->destroy_port();
        RepoObject row = entry("a.txt", "a1", 3);
        row.path = "/a.txt";
        row.parent_id = "0";
        db_->put(row.path, row, true, "FILES");
        db_->put(row.path, row, true, "REMOTE");
        std::optional<ClientPortRecorder> kv;
        if (c.extension) kv.emplace("kvclient");
        conn_.hold(c.operation);

        std::atomic<int> quit{0};
        std::promise<void> returned;
        auto server_gone = returned.get_future();
        // The engine's thread: serves, then destroys the server as the engine does.
        std::thread engine([&] {
            tw_->tarnwell({{"id", kDrive}}, &quit);
            returned.set_value();
            tw_.reset();
        });
        auto server = open_server();
        ASSERT_TRUE(server);
        if (c.operation == "rename") {
            post(*server, 1, {{"command", "updateItem"}, {"identifier", "a1"}, {"parentID", "0"}, {"name", "c.txt"},
                              {"mtime", 5}});
        } else {
            post(*server, 1, {{"command", "uploadItemAtPath"}, {"path", (src / "up.txt").string()},
                              {"parentID", kRootId}, {"name", "up.txt"}, {"mtime", "0"}});
        }
        ASSERT_TRUE(conn_.wait_held(c.operation, 10000ms));
        quit = 1;
        quit.notify_all();
        // The port goes at once; the server itself stays while the command runs.
        EXPECT_TRUE(wait_until([] { return !mp::RemotePort::open(Tarnwell::port_name("kvserver", kDrive)); },
                               5000ms));
        EXPECT_EQ(server_gone.wait_for(600ms), std::future_status::timeout);
        conn_.release(c.operation);
        engine.join();
        EXPECT_FALSE(tw_);
        if (c.operation == "rename") {
            EXPECT_TRUE(db_->get("/c.txt", "FILES").first);
        } else {
            const auto answer = kv->answer(1);
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(json::parse(*answer).at("path"), "/up.txt");
        }
    }
}

TEST_F(TarnwellTest, AnUploadHoldsUpOnlyTheCommandsOfItsOwnItem) {
    ClientPortRecorder kv("kvclient");
    list_bucket(kv, {entry("a.txt", "", 3), entry("sub", "", 0, 1)});
    const std::string a_id = id_of("a.txt");
    const fs::path src = home_.path() / "src";
    fs::create_directories(src);
    std::ofstream(src / "a.txt") << "longer";
    conn_.set_listing("/b", {entry("a.txt", "", 3), entry("sub", "", 0, 1)});
    conn_.set_default("upload", ConnectionResult(RepoObject()));
    conn_.hold("upload");

    auto server = open_server();
    ASSERT_TRUE(server);
    // The file's new contents, then a lookup of the same file, then other
    // items: the folder the file is in and another item.
    post(*server, 100, {{"command", "uploadItemAtPath"}, {"path", (src / "a.txt").string()},
                        {"parentID", bucket_id_}, {"name", "a.txt"}, {"mtime", "0"}});
    ASSERT_TRUE(conn_.wait_held("upload", 10000ms));
    post(*server, 101, {{"command", "itemForIdentifier"}, {"identifier", a_id}});
    post(*server, 102, {{"command", "enumerateItemsJSON"}, {"identifier", bucket_id_}});
    post(*server, 103, {{"command", "itemForIdentifier"}, {"identifier", id_of("sub")}});
    const auto listing = kv.answer(102);
    const auto other = kv.answer(103);
    ASSERT_TRUE(listing.has_value()) << "the folder was not listed while a file in it uploads";
    ASSERT_TRUE(other.has_value()) << "another item was not served while a file uploads";
    EXPECT_EQ(json::parse(*listing).size(), 2u);
    // The uploading file is listed as the tables hold it, with its identifier.
    for (const auto& record : json::parse(*listing)) {
        if (record.at("name") == "a.txt") {
            EXPECT_EQ(record.at("itemID"), a_id) << record.dump();
        }
        EXPECT_NE(record.at("itemID"), "") << record.dump();
    }
    EXPECT_EQ(json::parse(*other).at("name"), "sub");
    // Answers leave in the order the dispatcher sends them: the lookup of the
    // uploading file would have come before 103's answer.
    EXPECT_FALSE(kv.answer(101, 0s).has_value()) << "the lookup did not wait for the upload of its item";
    EXPECT_FALSE(kv.answer(100, 0s).has_value());

    conn_.release("upload");
    const auto uploaded = kv.answer(100);
    const auto looked_up = kv.answer(101);
    ASSERT_TRUE(uploaded.has_value());
    ASSERT_TRUE(looked_up.has_value());
    EXPECT_EQ(json::parse(*uploaded).at("size"), 6);
    EXPECT_EQ(json::parse(*looked_up).at("size"), 6) << "the lookup ran before the upload";
    EXPECT_EQ(json::parse(*looked_up).at("itemID"), a_id);
    // The listing that ran during the upload did not undo its commit.
    EXPECT_EQ(db_->get("/b/a.txt", "FILES").second.size, 6);
}

// A fetch only reads its item: a lookup of the item and a second fetch of it
// go on while the first downloads (which on a slow store can take minutes),
// each fetch into its own folder.
TEST_F(TarnwellTest, AFetchHoldsUpNoLookupOrOtherFetchOfItsItem) {
    ClientPortRecorder kv("kvclient");
    list_bucket(kv, {entry("a.txt", "", 6)});
    const std::string a_id = id_of("a.txt");
    conn_.set_content(a_id, "abcdef");
    conn_.hold("download");
    auto server = open_server();
    ASSERT_TRUE(server);
    const fs::path first = home_.path() / "first", second = home_.path() / "second";
    post(*server, 110, {{"command", "fetchItem"}, {"identifier", a_id}, {"toFolder", first.string()}});
    ASSERT_TRUE(conn_.wait_held("download", 10000ms));
    post(*server, 111, {{"command", "itemForIdentifier"}, {"identifier", a_id}});
    const auto looked_up = kv.answer(111);
    ASSERT_TRUE(looked_up.has_value()) << "the lookup waited for the fetch of its item";
    EXPECT_EQ(json::parse(*looked_up).at("itemID"), a_id);
    post(*server, 112, {{"command", "fetchItem"}, {"identifier", a_id}, {"toFolder", second.string()}});
    EXPECT_TRUE(wait_until([&] { return conn_.count("download") >= 2; }, 10000ms))
        << "the second fetch waited for the first";
    conn_.release("download");
    for (int msgid : {110, 112}) {
        const auto answer = kv.answer(msgid);
        ASSERT_TRUE(answer.has_value()) << msgid;
        EXPECT_EQ(json::parse(*answer).at("status"), "success") << msgid;
    }
    EXPECT_EQ(read_file(first / "b/a.txt"), "abcdef");
    EXPECT_EQ(read_file(second / "b/a.txt"), "abcdef");
}

// A client port that accepts the engine's connection and never reads it.
class DeafClientPort {
public:
    explicit DeafClientPort(const std::string& kind) {
        const auto dir = mp::runtime_dir();
        path_ = mp::socket_path(dir.value_or(""), Tarnwell::port_name(kind, kDrive));
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        ::unlink(path_.c_str());
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
    }
    ~DeafClientPort() { close(); }
    bool ok() const { return ok_; }
    // The client goes away: the engine's sends fail at once from now on.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

TEST_F(TarnwellTest, AClientThatStopsReadingDoesNotSlowAFetch) {
    {
        ClientPortRecorder kv("kvclient");
        list_bucket(kv, {entry("big.bin", "", 4 * Tarnwell::kPieceSize)});
    }
    const std::string id = id_of("big.bin");
    const std::string bytes(4 * Tarnwell::kPieceSize, 'q');
    conn_.set_content(id, bytes);
    DeafClientPort deaf("kvclient");
    ASSERT_TRUE(deaf.ok());
    // Answers that the client never reads fill the connection until a send
    // waits out its time-out ("deletedItemIDs" keeps the port when it fails).
    bool full = false;
    for (int i = 0; i < 20000 && !full; ++i) {
        const auto start = std::chrono::steady_clock::now();
        call(200, {{"command", "deletedItemIDs"}, {"identifier", "x"}});
        full = std::chrono::steady_clock::now() - start >= 900ms;
    }
    ASSERT_TRUE(full) << "the connection to the client never filled up";
    ASSERT_TRUE(tw_->client(Tarnwell::Client::kv) && tw_->client(Tarnwell::Client::kv)->is_valid());

    const fs::path to = home_.path() / "fp";
    EXPECT_EQ(call(201, {{"command", "fetchItem"}, {"identifier", id}, {"toFolder", to.string()}}),
              Tarnwell::reply_from());
    // Three progress messages are due; each would wait 40 s for the client.
    EXPECT_TRUE(wait_until(
        [&] {
            std::error_code ec;
            return fs::file_size(to / "b/big.bin", ec) == bytes.size() && !ec;
        },
        10000ms))
        << "the fetch waited for the client";
    EXPECT_EQ(read_file(to / "b/big.bin"), bytes);
    deaf.close();
    // The copy's rows follow the answer, which waited for the client.
    EXPECT_TRUE(wait_until(
        [&] {
            auto row = db_->get("/b/big.bin", "FILES");
            return row.first && row.second.cached_size == static_cast<int64_t>(bytes.size());
        },
        10000ms));
}

} // namespace

// The command server over the S3 backend against the loopback fake S3, with a
// real message port for the application's side: a bucket search that spans
// several listing pages, one that the application cancels part way, one that
// a newer search or a cancel message stops, the bucket list of an account
// without buckets, and when a folder's listing is answered against when its
// rows are stored.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "cache/files_db.h"
#include "core/logging.h"
#include "engine/tarnwell.h"
#include "fakes/fake_s3.h"
#include "fakes/fake_s3_drive.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/msgport/msgport.h"
#include "support/test_support.h"

using namespace orbisk_test;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace mp = orbisk::msgport;

namespace {

const std::string kDrive = "s3drive";

// The application's reply port: records every message and answers each with
// what `answer` says for the message's number among those received (from 1).
class ApplicationPort {
public:
    explicit ApplicationPort(std::function<std::string(size_t)> answer) : answer_(std::move(answer)) {
        port_ = mp::LocalPort::create(
            Tarnwell::port_name("kvuiclient", kDrive),
            [this](int32_t msgid, const std::string& data) -> mp::ReplyData {
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.push_back(data);
                ids_.push_back(msgid);
                changed_.notify_all();
                return answer_(messages_.size());
            },
            orbisk::dispatch::global_queue(orbisk::dispatch::Priority::default_));
    }
    ~ApplicationPort() {
        if (port_) port_->invalidate();
    }
    bool ok() const { return port_ != nullptr; }
    std::vector<std::string> wait(size_t count, std::chrono::seconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
        return messages_;
    }
    std::vector<std::string> now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // The messages of one request, waiting until its last one (a page
    // without "more") has come or `limit` has passed.
    std::vector<json> request(int32_t msgid, std::chrono::seconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::vector<json> out;
        changed_.wait_for(lock, limit, [&] {
            out.clear();
            for (size_t i = 0; i < messages_.size(); ++i)
                if (ids_[i] == msgid) out.push_back(json::parse(messages_[i]));
            return !out.empty() && !out.back().value("more", true);
        });
        return out;
    }

private:
    std::function<std::string(size_t)> answer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> messages_;
    std::vector<int32_t> ids_;
    std::shared_ptr<mp::LocalPort> port_;
};

class TarnwellOnS3 : public testing::Test {
protected:
    void SetUp() override {
        kvlog::configure_logging();
        if (const char* old = std::getenv("ORBISK_RUNTIME_DIR")) saved_runtime_ = old;
        fs::create_directories(home_.path() / "run");
        ::chmod((home_.path() / "run").c_str(), 0700);
        setenv("ORBISK_RUNTIME_DIR", (home_.path() / "run").c_str(), 1);
        s3_ = make_s3_drive(keychain_, s3_peer_.endpoint(), "AKIDSEARCH", "secret");
        testing::internal::CaptureStdout();
        db_ = std::make_unique<FilesDB>(home_.str() + "/db", std::wstring(), home_.str() + "/db/", "", nullptr,
                                        std::map<std::string, std::string>());
        testing::internal::GetCapturedStdout();
        db_->set_connection(s3_.get());
        tw_ = std::make_unique<Tarnwell>(db_.get(), s3_.get());
        ASSERT_TRUE(tw_->create_port(kDrive));
    }
    void TearDown() override {
        tw_.reset();
        db_.reset();
        orbisk::dispatch::shutdown_global_queues();
        mp::shutdown_watcher();
        if (saved_runtime_) setenv("ORBISK_RUNTIME_DIR", saved_runtime_->c_str(), 1);
        else unsetenv("ORBISK_RUNTIME_DIR");
    }
    std::string call(int32_t msgid, const json& request) { return tw_->message_callback2(msgid, request.dump()); }

    // Seven keys under "docs/", five of which hold "report"; the bucket is
    // listed two keys a page, so the search spans four pages.
    void add_documents() {
        for (const char* key : {"docs/a-report-1.txt", "docs/b-other.txt", "docs/c-report-2.txt",
                                "docs/d-report-3.txt", "docs/e-other.txt", "docs/f-report-4.txt",
                                "docs/g-report-5.txt"})
            s3_peer_.add_key("sb", key, 10);
        s3_peer_.add_key("sb", "elsewhere/report-0.txt", 10); // outside the searched folder
        s3_peer_.set_page_size(2);
    }
    static std::vector<json> parsed(const std::vector<std::string>& pages) {
        std::vector<json> out;
        for (const std::string& p : pages) out.push_back(json::parse(p));
        return out;
    }

    TempDir home_;
    std::optional<std::string> saved_runtime_;
    FakeS3 s3_peer_;
    MemoryKeychain keychain_;
    std::unique_ptr<S3Connection> s3_;
    std::unique_ptr<FilesDB> db_;
    std::unique_ptr<Tarnwell> tw_;
};

} // namespace

TEST_F(TarnwellOnS3, SearchSendsEveryListingPageUntilTheLast) {
    add_documents();
    ApplicationPort app([](size_t) { return std::string(); }); // keep going
    ASSERT_TRUE(app.ok());
    EXPECT_EQ(call(10, {{"command", "searchBucket"}, {"identifier", "sb/docs"}, {"searchString", "report"}}),
              Tarnwell::reply_from());
    const std::vector<json> pages = parsed(app.wait(4));
    ASSERT_EQ(pages.size(), 4u);
    std::multiset<std::string> found;
    for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i].at("status"), "success") << i;
        EXPECT_EQ(pages[i].at("more"), i + 1 < pages.size()) << i;
        if (pages[i].at("items").is_null()) continue; // a page without hits
        for (const json& item : pages[i].at("items")) found.insert(item.at("name").get<std::string>());
    }
    EXPECT_EQ(found, (std::multiset<std::string>{"a-report-1.txt", "c-report-2.txt", "d-report-3.txt",
                                                 "f-report-4.txt", "g-report-5.txt"}));
    // Each page asked for the keys after the last one of the page before.
    const std::vector<std::string> queries = s3_peer_.list_queries();
    ASSERT_EQ(queries.size(), 4u);
    EXPECT_EQ(queries[0].find("marker="), std::string::npos) << queries[0];
    EXPECT_NE(queries[1].find("marker=docs/b-other.txt"), std::string::npos) << queries[1];
    EXPECT_NE(queries[2].find("marker=docs/d-report-3.txt"), std::string::npos) << queries[2];
    EXPECT_NE(queries[3].find("marker=docs/f-report-4.txt"), std::string::npos) << queries[3];
    EXPECT_EQ(app.wait(5, 1s).size(), 4u); // nothing after the last page
}

TEST_F(TarnwellOnS3, SearchStopsWhenTheApplicationAnswersCanceled) {
    add_documents();
    // The application takes the first page and has gone on to another search
    // by the time the second arrives.
    ApplicationPort app([](size_t n) { return n >= 2 ? std::string("canceled") : std::string(); });
    ASSERT_TRUE(app.ok());
    call(11, {{"command", "searchBucket"}, {"identifier", "sb/docs"}, {"searchString", "report"}});
    const std::vector<json> pages = parsed(app.wait(2));
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].at("more"), true);
    EXPECT_EQ(pages[1].at("more"), true);
    // No further page is listed or sent.
    EXPECT_EQ(app.wait(3, 1s).size(), 2u);
    EXPECT_EQ(s3_peer_.list_queries().size(), 2u);
}

// Holds the first listing request whose query holds `match` until the test
// lets it go (at the latest when the gate goes).
class ListingGate {
public:
    ListingGate(FakeS3& s3, const std::string& match) : s3_(s3) {
        s3.set_list_hook([state = state_, match](const std::string& query) {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (query.find(match) == std::string::npos || state->reached) return;
            state->reached = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->open; });
        });
    }
    ~ListingGate() {
        open();
        s3_.set_list_hook(nullptr);
    }
    bool reached(std::chrono::seconds limit = 10s) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, limit, [this] { return state_->reached; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->open = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool reached = false, open = false;
    };
    FakeS3& s3_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(TarnwellOnS3, ANewerSearchOrACancelStopsTheSearchBeforeIt) {
    // Forty keys under "docs/" (twenty pages) and six under "other/"
    // (three pages).
    for (int i = 0; i < 40; ++i) s3_peer_.add_key("sb", "docs/report-" + std::to_string(100 + i) + ".txt", 10);
    for (int i = 0; i < 6; ++i) s3_peer_.add_key("sb", "other/report-" + std::to_string(i) + ".txt", 10);
    s3_peer_.set_page_size(2);
    auto listings_of = [this](const std::string& prefix) {
        size_t n = 0;
        for (const std::string& q : s3_peer_.list_queries()) n += q.find("prefix=" + prefix) != std::string::npos;
        return n;
    };
    // The hand-over's limit runs on this clock: it passes only when moved.
    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped_clock(clock);
    // The global queue's workers wait on the clock: they end before it goes,
    // once the application's port (made below) is gone.
    const std::shared_ptr<void> stop_workers(nullptr, [this](void*) {
        tw_.reset();
        orbisk::dispatch::shutdown_global_queues();
    });
    ApplicationPort app([](size_t) { return std::string(); }); // the application reads every page
    ASSERT_TRUE(app.ok());
    const json newer = {{"command", "searchBucket"}, {"identifier", "sb/other"}, {"searchString", "report"}};
    enum class Held { until_it_ends, past_the_hand_over };
    struct Case {
        std::string name;
        json stop; // sent while the first search's first listing is held
        Held held;
    };
    const std::vector<Case> cases = {
        {"a newer search", newer, Held::until_it_ends},
        {"a newer search, the page before never ending", newer, Held::past_the_hand_over},
        {"cancelSearch", {{"command", "cancelSearch"}}, Held::until_it_ends},
    };
    // The newer search's three pages, all of its six hits.
    auto ran_to_its_end = [&](int32_t msgid) {
        const std::vector<json> pages = app.request(msgid);
        size_t hits = 0;
        for (const json& p : pages) {
            EXPECT_EQ(p.at("status"), "success");
            if (p.at("items").is_array()) hits += p.at("items").size();
        }
        EXPECT_EQ(pages.size(), 3u);
        EXPECT_EQ(hits, 6u);
    };
    int32_t msgid = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t docs_before = listings_of("docs"), other_before = listings_of("other");
        ListingGate gate(s3_peer_, "prefix=docs");
        const int32_t first = msgid++, second = msgid++;
        call(first, {{"command", "searchBucket"}, {"identifier", "sb/docs"}, {"searchString", "report"}});
        ASSERT_TRUE(gate.reached());
        EXPECT_EQ(call(second, c.stop), Tarnwell::reply_from());
        const bool searches = c.stop.at("command") == "searchBucket";
        if (c.held == Held::until_it_ends) {
            // The newer search waits for the page being listed, which is
            // the first search's last: it does not list beside it.
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(listings_of("other"), other_before);
            gate.open();
            if (searches) ran_to_its_end(second);
        } else {
            // A page that does not end holds the newer search up for the
            // hand-over's limit only.
            for (int i = 0; i < 10 && listings_of("other") == other_before; ++i) {
                clock.advance(Tarnwell::kSearchHandOver);
                app.request(second, 1s);
            }
            ran_to_its_end(second);
            gate.open();
        }
        if (searches) {
            EXPECT_EQ(listings_of("other") - other_before, 3u);
        }
        // The first search lists no page after the held one and sends none of
        // its hits: one last page says it ended.
        const std::vector<json> stopped = app.request(first);
        ASSERT_EQ(stopped.size(), 1u);
        EXPECT_EQ(stopped[0].at("status"), "canceled");
        EXPECT_EQ(stopped[0].at("more"), false);
        EXPECT_TRUE(stopped[0].at("items").is_null());
        EXPECT_EQ(listings_of("docs") - docs_before, 1u);
    }
}

TEST_F(TarnwellOnS3, BucketsOfAnAccountWithoutBucketsAreNull) {
    // Both ways a service writes an empty bucket list.
    for (const std::string& buckets : {std::string("<Buckets/>"), std::string("<Buckets></Buckets>")}) {
        FakeReply reply;
        reply.body = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                     R"(<ListAllMyBucketsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
                     R"(<Owner><ID>owner</ID><DisplayName>owner</DisplayName></Owner>)" +
                     buckets + "</ListAllMyBucketsResult>";
        reply.content_type = "application/xml";
        s3_peer_.server().script("GET", "/", reply);
        ApplicationPort app([](size_t) { return std::string(); });
        ASSERT_TRUE(app.ok());
        EXPECT_EQ(call(12, {{"command", "getBuckets"}}), Tarnwell::reply_from());
        const std::vector<std::string> answers = app.wait(1);
        ASSERT_EQ(answers.size(), 1u) << buckets;
        EXPECT_EQ(answers[0], "null") << buckets;
    }
}

// A folder's listing is answered once FILES holds its rows, committed, and
// REMOTE and LOCAL get their copies after the answer: a reader of REMOTE or
// of the deleted rows that comes meanwhile waits for them, and so does the
// listing's caller. An answer that fails leaves the copies made all the same.
TEST_F(TarnwellOnS3, AListingAnswersOnceFilesHoldsItsRowsAndCopiesThemBeforeReturning) {
    constexpr int kKeys = 300; // several pages, and more rows than one batch
    for (int i = 0; i < kKeys; ++i) s3_peer_.add_key("sb", "many/key-" + std::to_string(1000 + i), 3);
    s3_peer_.set_page_size(100);
    const std::string file = home_.str() + "/db/kvfs_files.db";
    // Counts from a connection of its own: what is committed.
    auto count = [&](const std::string& sql) {
        sqlite3* other = nullptr;
        int n = -1;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(other, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            n = sqlite3_column_int(statement, 0);
        }
        sqlite3_finalize(statement);
        sqlite3_close(other);
        return n;
    };
    const std::string children = " where path > '/sb/many/' and path < '/sb/many0'";
    const std::string last = "/sb/many/key-" + std::to_string(1000 + kKeys - 1);

    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "the answer fails" : "the answer goes out");
        std::map<std::string, std::string> ids;
        int told = 0;
        std::thread reader;
        std::thread deletions;
        std::pair<bool, RepoObject> read_meanwhile;
        std::vector<RepoObject> gone_meanwhile;
        auto visited = [&] {
            ++told;
            EXPECT_EQ(ids.size(), static_cast<size_t>(kKeys));
            EXPECT_EQ(count("select count(*) from FILES" + children), kKeys);
            EXPECT_EQ(count("select count(*) from SETTINGS where key = 'uncopied listing:/sb/many'"), 1);
            reader = std::thread([&] { read_meanwhile = db_->get(last, "REMOTE"); });
            deletions = std::thread([&] { gone_meanwhile = db_->get_operations("remote_delete", 1000, "desc"); });
            if (failing) throw std::runtime_error("the application's port is gone");
        };
        auto visit = [&](const RepoObject& row) { ids[row.name] = row.id; };
        if (failing) {
            EXPECT_THROW(tw_->hydrate_path("/sb/many", visit, {}, visited), std::runtime_error);
        } else {
            EXPECT_TRUE(tw_->hydrate_path("/sb/many", visit, {}, visited));
        }
        reader.join();
        deletions.join();
        EXPECT_EQ(told, 1);
        ASSERT_TRUE(read_meanwhile.first);
        EXPECT_EQ(read_meanwhile.second.id, ids["key-" + std::to_string(1000 + kKeys - 1)]);
        for (const char* table : {"REMOTE", "LOCAL"}) {
            EXPECT_EQ(count(std::string("select count(*) from ") + table + children), kKeys) << table;
        }
        EXPECT_EQ(count("select count(*) from SETTINGS where key like 'uncopied%'"), 0);
        // Nothing listed counts as gone from the store, then or meanwhile.
        for (const RepoObject& gone : db_->get_operations("remote_delete", 1000, "desc")) {
            EXPECT_EQ(gone.path.rfind("/sb/many/", 0), std::string::npos) << gone.path;
        }
        for (const RepoObject& gone : gone_meanwhile) {
            EXPECT_EQ(gone.path.rfind("/sb/many/", 0), std::string::npos) << gone.path;
        }
        // Start over with a folder never listed.
        for (const char* table : {"FILES", "REMOTE", "LOCAL"}) db_->erase_dir_contents("/sb/many", table, 0);
    }
}

// A folder listed again (the application's change checks list a folder every
// few seconds) rewrites only the rows that changed on the store, in all three
// tables; an unchanged row keeps the time it was last seen for an hour, and
// is written again with the time once that is older.
TEST_F(TarnwellOnS3, AFolderListedAgainRewritesOnlyTheRowsThatChanged) {
    constexpr int kKeys = 200;
    for (int i = 0; i < kKeys; ++i) s3_peer_.add_key("sb", "again/key-" + std::to_string(1000 + i), 3);
    s3_peer_.set_page_size(64);
    orbisk::VirtualClock clock;
    orbisk::ScopedClock scoped(clock);
    const std::string file = home_.str() + "/db/kvfs_files.db";
    auto column = [&](const std::string& table, const std::string& what, const std::string& key) {
        sqlite3* other = nullptr;
        std::string value = "<none>";
        sqlite3_stmt* statement = nullptr;
        const std::string sql =
            "select " + what + " from " + table + " where path = '/sb/again/key-" + key + "'";
        if (sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(other, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
        sqlite3_close(other);
        return value;
    };
    std::map<std::string, std::string> ids;
    auto list = [&] {
        std::map<std::string, std::string> now_ids;
        EXPECT_TRUE(tw_->hydrate_path("/sb/again", [&](const RepoObject& row) { now_ids[row.name] = row.id; }, {},
                                      [] {}));
        EXPECT_EQ(now_ids.size(), static_cast<size_t>(kKeys));
        if (!ids.empty()) {
            EXPECT_EQ(now_ids, ids) << "identifiers stay";
        }
        ids = now_ids;
        return sqlite3_total_changes64(db_->db); // rows written by the drive's connection so far
    };
    // The bucket first, as a user reaches the folder: the folder's row gives
    // its children their parent's identifier.
    EXPECT_TRUE(tw_->hydrate_path("/sb", [](const RepoObject&) {}));
    const std::string first = std::to_string(files_db_now_seconds());
    const int64_t listed = list();

    clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(list(), listed) << "nothing changed, nothing written";

    s3_peer_.add_key("sb", "again/key-1005", 9);
    clock.advance(std::chrono::seconds(10));
    const std::string second = std::to_string(files_db_now_seconds());
    EXPECT_EQ(list(), listed + 3) << "the changed row, in each table";
    for (const char* table : {"FILES", "REMOTE", "LOCAL"}) {
        EXPECT_EQ(column(table, "size || ' ' || last_poll", "1005"), "9 " + second) << table;
        EXPECT_EQ(column(table, "size || ' ' || last_poll", "1006"), "3 " + first) << table;
    }

    clock.advance(std::chrono::hours(2));
    const std::string third = std::to_string(files_db_now_seconds());
    EXPECT_EQ(list(), listed + 3 + 3 * kKeys) << "every row, seen again after an hour";
    for (const char* table : {"FILES", "REMOTE", "LOCAL"}) {
        EXPECT_EQ(column(table, "last_poll", "1006"), third) << table;
    }
}

// The updater against real feeds served by nginx over HTTPS with a test CA
// (tests/peers/feed): newer, equal, older, malformed, huge, DTD feeds, a
// redirect to plain HTTP, an untrusted certificate, and the background and
// user-initiated checks reporting on the main queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/updater/updater.h"
#include "support/test_support.h"

namespace {

using orbisk::updater::CheckOutcome;
using orbisk::updater::Status;
using orbisk::updater::Updater;

class UpdaterFeed : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new orbisk_test::Peer("feed"); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        if (!peer_->available()) GTEST_SKIP() << peer_->skip_reason();
        updater_.set_ca_file(peer_->setting("CA_FILE"));
    }
    std::string https(const std::string& path) const { return peer_->setting("HTTPS_URL") + path; }

    static orbisk_test::Peer* peer_;
    Updater updater_{"1.2.3"};
};

orbisk_test::Peer* UpdaterFeed::peer_ = nullptr;

TEST_F(UpdaterFeed, FeedsAreReadAndComparedWithTheRunningVersion) {
    struct Case {
        const char* path;
        Status status;
        const char* version;  // of the newest release read, "" when none
        const char* error;    // part of the error, "" when none
    } cases[] = {
        {"/appcast/newer.xml", Status::newer, "99.0.0", ""},
        {"/appcast/equal.xml", Status::up_to_date, "1.2.3", ""},
        {"/appcast/older.xml", Status::up_to_date, "0.9", ""},
        {"/appcast/malformed.xml", Status::failed, "", "not well-formed"},
        {"/appcast/huge.xml", Status::failed, "", "1 MiB"},
        {"/appcast/entities.xml", Status::failed, "", "DTD"},
        {"/appcast/no-version.xml", Status::failed, "", "no release"},
        {"/appcast/missing.xml", Status::failed, "", "HTTP 404"},
        {"/redirect-to-http", Status::failed, "", "cannot fetch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(updater_.setFeedURL(https(c.path)));
        CheckOutcome out = updater_.check();
        EXPECT_EQ(out.status, c.status) << out.error;
        EXPECT_EQ(out.release ? out.release->version : "", c.version);
        EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
    }
}

TEST_F(UpdaterFeed, PlainHttpFeedsAndUntrustedCertificatesAreRefused) {
    EXPECT_FALSE(updater_.setFeedURL(peer_->setting("HTTP_URL") + "/appcast/newer.xml"));
    EXPECT_EQ(updater_.check().status, Status::failed);

    Updater untrusting("1.2.3");  // the system's certificates only: the test CA is unknown
    ASSERT_TRUE(untrusting.setFeedURL(https("/appcast/newer.xml")));
    CheckOutcome out = untrusting.check();
    EXPECT_EQ(out.status, Status::failed);
    EXPECT_NE(out.error.find("cannot fetch"), std::string::npos) << out.error;
}

TEST_F(UpdaterFeed, BackgroundChecksReportOnlyNewsUserChecksReportAll) {
    orbisk::VirtualClock clock;
    orbisk::dispatch::ManualQueue main(clock);
    orbisk::dispatch::ScopedMainQueue scoped(main);
    std::vector<std::pair<Status, bool>> reports;
    updater_.set_report([&](const CheckOutcome& o, bool user) { reports.push_back({o.status, user}); });

    struct Case {
        const char* path;
        bool user;
        bool reported;
    } cases[] = {
        {"/appcast/equal.xml", false, false},
        {"/appcast/newer.xml", false, true},
        {"/appcast/equal.xml", true, true},
        {"/appcast/malformed.xml", true, true},
    };
    // nginx writes its access line once the answer is sent; the check is
    // then running, and stopping the global queues waits for it to end.
    std::string access_log = std::filesystem::path(peer_->setting("CA_FILE")).parent_path() / "logs" / "access.log";
    auto served = [&] {
        std::string log = orbisk_test::read_file(access_log);
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.user ? " (user)" : " (background)"));
        reports.clear();
        ASSERT_TRUE(updater_.setFeedURL(https(c.path)));
        std::size_t before = served();
        if (c.user) updater_.checkForUpdates();
        else updater_.checkForUpdatesInBackground();
        ASSERT_TRUE(orbisk_test::wait_until([&] { return served() > before; }, std::chrono::seconds(20)));
        orbisk::dispatch::shutdown_global_queues();
        main.run_until_idle();
        EXPECT_EQ(reports.size(), c.reported ? 1u : 0u);
        if (!reports.empty()) {
            EXPECT_EQ(reports[0].second, c.user);
        }
    }
    orbisk::dispatch::shutdown_global_queues();
}

} // namespace

// The updater's version comparison and feed reader, without a network.
#include <gtest/gtest.h>

#include <string>

#include "platform/updater/updater.h"

namespace {

using orbisk::updater::compare_versions;
using orbisk::updater::parse_feed;

// Parts compare as numbers, so 1.10 beats 1.9 because 10 is above 9. Missing parts count as zero,
// which makes 1.0 equal 1. The 20-digit part does not fit in 64 bits, and the part after it must
// still decide.
TEST(UpdaterVersions, DottedVersionsCompareByParts) {
    struct Case {
        const char *a, *b;
        int expected;
    } cases[] = {
        {"1.10", "1.9", 1},     {"1.0", "1", 0},        {"1.0.1", "1", 1},
        {"2", "10", -1},        {"01.2", "1.2", 0},     {"1.2.3", "1.2.3", 0},
        {"1.2b", "1.2a", 1},    {" 1.2 ", "1.2", 0},    {"99999999999999999999.1", "99999999999999999999.0", 1},
        {"0.9", "1.2.3", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compare_versions(c.a, c.b), c.expected);
        // Swapping the arguments must flip the sign exactly, so the result has to be -1, 0 or 1
        // and not just any negative or positive number.
        EXPECT_EQ(compare_versions(c.b, c.a), -c.expected);
    }
}

// The higher version is listed second and an item without a version follows it, so neither first
// place, last place nor text order would pick 1.10.
TEST(UpdaterVersions, FeedReaderTakesTheHighestVersionAndRefusesTheRest) {
    std::string error;
    auto release = parse_feed(
        "<rss><channel><item><title>A</title><version>1.9</version><link>https://x/a</link></item>"
        "<item><title>B</title><version>1.10</version><link>https://x/b</link></item>"
        "<item><title>no version</title></item></channel></rss>",
        &error);
    // Stops the test here on failure, since the next lines dereference the result.
    ASSERT_TRUE(release) << error;
    EXPECT_EQ(release->version, "1.10");
    EXPECT_EQ(release->title, "B");
    EXPECT_EQ(release->page_url, "https://x/b");

    // The error field is a fragment searched for in the message, so each document must be refused
    // for its own reason.
    struct Refused {
        const char* name;
        std::string document;
        const char* error;
    } refused[] = {
        {"not XML", "<rss><channel><item>", "not well-formed"},
        {"no channel", "<feed/>", "no rss channel"},
        {"no version", "<rss><channel><item><title>x</title></item></channel></rss>", "no release"},
        {"DTD", "<!DOCTYPE rss [<!ENTITY v \"9.0\">]><rss><channel><item><version>&v;</version></item></channel></rss>",
         "DTD"},
        {"entity without DTD keyword case", "<!doctype rss><rss/>", "DTD"},
        {"too large", std::string(orbisk::updater::kMaxFeedBytes + 1, ' '), "1 MiB"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        // Without this, a message left by the previous case could satisfy the search below.
        error.clear();
        EXPECT_FALSE(parse_feed(r.document, &error));
        EXPECT_NE(error.find(r.error), std::string::npos) << error;
    }
}

// A good address is set first, so the first refused one shows that a failed setFeedURL also drops
// the feed held before.
TEST(UpdaterVersions, OnlyHttpsFeedsAndPagesAreTaken) {
    orbisk::updater::Updater updater("1.0");
    EXPECT_TRUE(updater.setFeedURL("https://updates.example/appcast/orbisk.xml?c=s3,sftp"));
    EXPECT_TRUE(updater.feedURL());
    for (const char* bad : {"http://updates.example/appcast/orbisk.xml", "file:///etc/passwd", "https://", "not a url",
                            "https://host/a b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(updater.setFeedURL(bad));
        EXPECT_FALSE(updater.feedURL()) << "an invalid address leaves no feed";
    }
    // The last address in the loop was refused, so check() has no feed and must report that.
    auto outcome = updater.check();
    EXPECT_EQ(outcome.status, orbisk::updater::Status::failed);
    EXPECT_EQ(outcome.error, "no feed address");
    // Page addresses face the https rule separately from the feed address.
    EXPECT_FALSE(updater.openReleasePage({"2.0", "x", "http://plain/page"}));
    EXPECT_FALSE(updater.openReleasePage({"2.0", "x", "javascript:alert(1)"}));
    // The default build names no update host, so there is no shared updater.
    if (orbisk::updater::Updater::update_host().empty()) {
        EXPECT_EQ(orbisk::updater::Updater::shared(), nullptr);
    }
}

} // namespace

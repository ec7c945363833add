// Unified log: message formatting with privacy markers, levels and the
// capture sink.
#include <gtest/gtest.h>

#include <string>

#include "platform/oslog/oslog.h"

namespace oslog = orbisk::oslog;

namespace {

TEST(OsLog, FormatsKeepTheirWordsAndDropPrivacyMarkers) {
    struct Case {
        const char* format;
        std::vector<oslog::Arg> args;
        const char* expected;
    };
    const Case cases[] = {
        {"creating port! -  %{public}s, %{public}s", {std::string("{\"command\":\"x\"}"), std::string("P.kvclient.d")},
         "creating port! -  {\"command\":\"x\"}, P.kvclient.d"},
        {"No kvserver port found for %{public}s", {std::string("n")}, "No kvserver port found for n"},
        {"Returning nil port", {}, "Returning nil port"},
        {"%d%% of %u, id %ld, hex %x, %{public}@", {-5LL, 7ULL, 123LL, 255LL, std::string("obj")}, "-5% of 7, id 123, hex ff, obj"},
        {"%.2f and %5s", {1.5, std::string("a")}, "1.500000 and a"},
        {"missing %s and %{public}s", {std::string("one")}, "missing one and (null)"},
        {"mismatch %d", {std::string("text")}, "mismatch text"},
        {"trailing %", {}, "trailing %"},
        {"unclosed %{public", {}, "unclosed %{public"},
        {"not a conversion %k", {}, "not a conversion %k"},
    };
    for (const auto& c : cases) EXPECT_EQ(oslog::format_message(c.format, c.args), c.expected) << c.format;
}

TEST(OsLog, CaptureSinkTakesEveryLineWithSubsystemCategoryAndLevel) {
    oslog::Logger logger("com.kestrune.orbisk", "KestruneFileProvider");
    {
        oslog::CaptureSink sink;
        const char* none = nullptr;
        logger("Created rPort in kvmessages: %{public}s", std::string("P.com.kestrune.kvclient.d1"));
        logger.log(oslog::Level::error, "code %{public}d from %s", 42, none);
        auto entries = sink.entries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].subsystem, "com.kestrune.orbisk");
        EXPECT_EQ(entries[0].category, "KestruneFileProvider");
        EXPECT_EQ(entries[0].level, oslog::Level::default_);
        EXPECT_EQ(entries[0].message, "Created rPort in kvmessages: P.com.kestrune.kvclient.d1");
        EXPECT_EQ(entries[1].level, oslog::Level::error);
        EXPECT_EQ(entries[1].message, "code 42 from (null)");
        sink.clear();
        EXPECT_TRUE(sink.messages().empty());
    }
    // Without a sink the line goes to syslog; nothing to capture, nothing breaks.
    logger("INVALIDATE PORT");
    oslog::CaptureSink later;
    EXPECT_TRUE(later.messages().empty());
}

} // namespace

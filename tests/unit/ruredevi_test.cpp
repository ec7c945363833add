// The bridge: message lines and their echo (never a secret), the catalogue's
// line format, prompts, and the inert socket-peer messages.
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/ruredevi.h"

namespace {

// Messages that the bridge hands to the application's callback are gathered in one list, which the
// tests compare with the echo on standard output. The fixture empties the list and registers the
// collector before a test and takes the collector away afterwards. The list belongs to the whole
// process and writers may run on several threads, so each access holds this mutex. Tests that read
// answers swap the buffer of std::cin for a string.
std::mutex seen_mutex;
std::vector<std::string> seen;
// Copies the text by its length, so the list needs neither a terminating zero nor the sender's
// buffer after the call returns.
void collect(const char* text, unsigned long length) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.emplace_back(text, length);
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.clear();
        }
        setPromptCallback(&collect);
        // The flag is process-wide and some tests store 0 or 1 in it; TearDown puts this value
        // back so that the next test does not inherit theirs.
        saved_v5_ = kvfs_v5.load();
    }
    void TearDown() override {
        setPromptCallback(nullptr);
        kvfs_v5.store(saved_v5_);
    }
    // Returns a copy made under the lock, so a test can index and compare it without holding the
    // mutex.
    static std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(seen_mutex);
        return seen;
    }
    int saved_v5_ = 1;
};

} // namespace

TEST_F(Bridge, TellUiSendsTheLineAndEchoesItWithoutSecrets) {
    Ruredevi bridge("/mnt", "d1", nullptr, "/f");
    // Each pair is a message and its expected echo. The two token keys keep their name but lose
    // their value; the last case shows that a colon inside an ordinary value survives.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"KESTRUNE_ACTIVE", "d1:KESTRUNE_ACTIVE\n"},
        {"KESTRUNE_CONNECT_PROGRESS:drive_connected", "d1:KESTRUNE_CONNECT_PROGRESS:drive_connected\n"},
        {"KESTRUNE_UPDATE_ACCESS_TOKEN:ya29.secret", "d1:KESTRUNE_UPDATE_ACCESS_TOKEN:<redacted>\n"},
        {"KESTRUNE_UPDATE_REFRESH_TOKEN:1//secret", "d1:KESTRUNE_UPDATE_REFRESH_TOKEN:<redacted>\n"},
        {"KESTRUNE_DATACACHE:/a:b/c", "d1:KESTRUNE_DATACACHE:/a:b/c\n"},
    };
    for (const auto& [message, echo] : cases) {
        // A capture per case ties each echo to its own message.
        testing::internal::CaptureStdout();
        EXPECT_EQ(bridge.tell_ui("d1", message), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), echo);
    }
    const std::vector<std::string> got = messages();
    // Must stop the test on a mismatch, because the indexes below follow the order of the cases
    // and would run past a shorter list.
    ASSERT_EQ(got.size(), cases.size());
    // The application gets the whole text: it must store the new tokens.
    EXPECT_EQ(got[2], "d1:KESTRUNE_UPDATE_ACCESS_TOKEN:ya29.secret");
    EXPECT_EQ(got[3], "d1:KESTRUNE_UPDATE_REFRESH_TOKEN:1//secret");
}

TEST(Catalogue, MessagesAndLinesSplitAtTheFirstTwoColons) {
    EXPECT_EQ(kestrune::message(kestrune::kActive), "KESTRUNE_ACTIVE");
    EXPECT_EQ(kestrune::message(kestrune::kStatus, "Uploading a.txt (3 items remaining)"),
              "KESTRUNE_STATUS:Uploading a.txt (3 items remaining)");
    // The constant ends just before the host, trailing space included, so appending "h" completes
    // the sentence.
    EXPECT_EQ(kestrune::message(kestrune::kConnectFailure, std::string(kestrune::kIncorrectKeyPassword) + "h"),
              "KESTRUNE_CONNECT_FAILURE:Incorrect SSH Key Password for h");

    // The first colon ends the drive and the second ends the key; the rest,
    // "42:/path:with:colons", stays whole as the value.
    kestrune::MessageLine line = kestrune::parse_line("d1:KESTRUNE_CLAIM_MOUNTPOINT:42:/path:with:colons");
    EXPECT_EQ(line.drive_id, "d1");
    EXPECT_EQ(line.key, "KESTRUNE_CLAIM_MOUNTPOINT");
    EXPECT_TRUE(line.has_value);
    EXPECT_EQ(line.value, "42:/path:with:colons");
    line = kestrune::parse_line("d1:KESTRUNE_INACTIVE");
    EXPECT_EQ(line.key, "KESTRUNE_INACTIVE");
    EXPECT_FALSE(line.has_value);
    line = kestrune::parse_line("d1:key_passphrase:/home/u/.ssh/id_rsa");
    EXPECT_EQ(line.key, "key_passphrase");
    EXPECT_EQ(line.value, "/home/u/.ssh/id_rsa");
    // A trailing colon means a value that is present but empty, unlike the line above that ends
    // after its key and has none.
    line = kestrune::parse_line("d1:KESTRUNE_STATUS:");
    EXPECT_TRUE(line.has_value);
    EXPECT_EQ(line.value, "");
}

TEST(Catalogue, NamesInMessageLinesStayOnOneLine) {
    struct Case {
        std::string name;
        std::string shown;
    };
    // Backslashes are doubled so that a name holding a real newline and one holding a backslash
    // followed by "n" give different text.
    const Case cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"two\nlines.txt", "two\\nlines.txt"},
        {"cr\rtab\t", "cr\\rtab\\t"},
        {"back\\slash", "back\\\\slash"},
        {std::string("bell\x07\x7f", 6), "bell\\x07\\x7f"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"}, // other bytes as they are
    };
    for (const Case& c : cases) {
        const std::string shown = kestrune::line_safe(c.name);
        EXPECT_EQ(shown, c.shown) << c.name;
        EXPECT_EQ(shown.find_first_of("\n\r"), std::string::npos) << c.name;
    }
}

TEST_F(Bridge, PromptsAreInertWhileKvfsV5IsSetButTellUiIsNot) {
    kvfs_v5.store(1);
    Ruredevi bridge("/mnt", "d1", nullptr, "");
    EXPECT_EQ(bridge.prompt_user("Enter password for key"), "");
    EXPECT_EQ(bridge.prompt_password("u@h"), "");
    // With the flag set, sending reports 0 although no peer exists; with the flag at 0 the same
    // call returns -1.
    EXPECT_EQ(bridge.ruredevi_send_message("setFileIcons", 1), 0);
    EXPECT_TRUE(messages().empty());
    bridge.tell_ui("d1", "KESTRUNE_ACTIVE");
    EXPECT_EQ(messages().size(), 1u);
}

TEST_F(Bridge, PromptUserAsksForTheAskingDriveAndReadsOneLine) {
    kvfs_v5.store(0);
    Ruredevi last("/mnt", "lastDrive", nullptr, "");
    std::istringstream input("the answer\nnext line\n");
    // The replaced buffer belongs to the local stream, so the saved one must be back in place
    // before this test returns.
    std::streambuf* saved = std::cin.rdbuf(input.rdbuf());
    testing::internal::CaptureStdout();
    EXPECT_EQ(last.prompt_user("askingDrive", "Enter password for key"), "the answer");
    // The password prompt sends its message but returns an empty string and takes no input: "next
    // line" is still there for the following question.
    EXPECT_EQ(last.prompt_password("askingDrive", "u@h"), "");
    // Without a drive argument the message carries the drive the bridge was constructed with, here
    // lastDrive.
    EXPECT_EQ(last.prompt_user("Question?"), "next line");
    EXPECT_EQ(last.prompt_user("At end of input"), "");
    testing::internal::GetCapturedStdout();
    std::cin.rdbuf(saved);
    std::cin.clear();
    EXPECT_EQ(messages(), (std::vector<std::string>{"askingDrive:KESTRUNE_PROMPT:Enter password for key",
                                                    "askingDrive:KESTRUNE_PROMPT_PASSWORD:u@h",
                                                    "lastDrive:KESTRUNE_PROMPT:Question?",
                                                    "lastDrive:KESTRUNE_PROMPT:At end of input"}));
}

TEST_F(Bridge, TemporaryCredentialsOfAStandAloneEngineComeFromStandardInput) {
    // No application registered a callback: the message is echoed and the
    // answer is one input line; an empty line or the end of input refuses.
    setPromptCallback(nullptr);
    // Three requests meet three kinds of input in turn: a full answer, an empty line, then the end
    // of input.
    std::istringstream input("AK|secret|token\n\n");
    std::streambuf* saved = std::cin.rdbuf(input.rdbuf());
    testing::internal::CaptureStdout();
    const kvfs_prompt::Answer given = Ruredevi::request_temporary_credentials("d1");
    const kvfs_prompt::Answer empty = Ruredevi::request_temporary_credentials("d1");
    const kvfs_prompt::Answer ended = Ruredevi::request_temporary_credentials("d1");
    const std::string echo = testing::internal::GetCapturedStdout();
    std::cin.rdbuf(saved);
    std::cin.clear();
    EXPECT_TRUE(given.answered());
    EXPECT_EQ(given.text, "AK|secret|token");
    EXPECT_EQ(empty.outcome, kvfs_prompt::Outcome::refused);
    EXPECT_EQ(ended.outcome, kvfs_prompt::Outcome::refused);
    const std::string line = "d1:KESTRUNE_TEMPORARY_CREDENTIALS\n";
    // The message is echoed once per request, including the two that end as refused.
    EXPECT_EQ(echo, line + line + line);
}

TEST_F(Bridge, SocketMessagesAreCompactAndWithoutAPeerGoNowhere) {
    EXPECT_EQ(Ruredevi::socket_message_text("setFileIcons", {{"/mnt/a/b", 1}}),
              "{\"command\":\"setFileIcons\",\"value\":{\"/mnt/a/b\":1}}\r\n");
    EXPECT_EQ(Ruredevi::socket_message_text("x", "\xC3\xA9t\xC3\xA9"), "{\"command\":\"x\",\"value\":\"\xC3\xA9t\xC3\xA9\"}\r\n");
    kvfs_v5.store(0);
    Ruredevi bridge("/mnt", "d1", nullptr, "");
    EXPECT_EQ(bridge.ruredevi_send_message("setFileIcons", 1), -1);
    bridge.ruredevi_refresh_path("a/b", 1); // no peer: nothing is sent, nothing breaks
    EXPECT_FALSE(bridge.is_started());
    EXPECT_TRUE(messages().empty());
}

TEST_F(Bridge, FailuresAreCountedPerDrive) {
    // The count is static and outlives a single test, so the check is relative to its value at the
    // start.
    const unsigned long before = Ruredevi::failures_reported("countMe");
    testing::internal::CaptureStdout();
    // Of the three messages only this one raises the count for countMe: the next is no failure,
    // and the last belongs to another drive.
    Ruredevi::send("countMe", "KESTRUNE_CONNECT_FAILURE:Invalid credentials");
    Ruredevi::send("countMe", "KESTRUNE_CONNECT_PROGRESS:drive_connected");
    Ruredevi::send("other", "KESTRUNE_CONNECT_FAILURE:x");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Ruredevi::failures_reported("countMe"), before + 1);
}

TEST_F(Bridge, LinesOfManyWritersNeverInterleave) {
    // Two bridges share one standard output, so a lock held per object would not be enough to keep
    // lines whole.
    Ruredevi a("/m", "A", nullptr, "");
    Ruredevi b("/m", "B", nullptr, "");
    testing::internal::CaptureStdout();
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop changes it while the threads run. Odd
        // threads write as A and even ones as B, two of each.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) (t % 2 ? a : b).tell_ui(t % 2 ? "A" : "B", "KESTRUNE_STATUS:" + std::string(100, 'x'));
        });
    }
    // Joining first ensures that all output is written before the capture ends.
    for (std::thread& w : writers) w.join();
    const std::string out = testing::internal::GetCapturedStdout();
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // A line mixed from two writers would match neither form.
        EXPECT_TRUE(line == "A:KESTRUNE_STATUS:" + std::string(100, 'x') || line == "B:KESTRUNE_STATUS:" + std::string(100, 'x'))
            << line;
    }
    // Four threads with 200 lines each give 800; a lost or split line would change the count.
    EXPECT_EQ(count, 800);
    EXPECT_EQ(messages().size(), 800u);
}

// Tests of NFC/NFD normalisation.
#include "platform/unicode/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using orbisk::unicode::to_nfc;
using orbisk::unicode::to_nfd;

namespace {

struct Pair {
    const char* what;
    std::string nfc;
    std::string nfd;
};

TEST(Unicode, ComposesAndDecomposes) {
    const std::vector<Pair> cases = {
        {"e acute", "caf\xC3\xA9", "cafe\xCC\x81"},
        // Hangul syllable GA (U+AC00) is the jamo pair U+1100 U+1161.
        {"hangul", "\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1"},
        // A with ring (U+00C5) and the Angstrom sign (U+212B) both become U+00C5 in NFC.
        {"a ring", "\xC3\x85", "A\xCC\x8A"},
        // Combining marks are put in canonical order: dot below (220) before acute (230).
        {"mark order", "\xE1\xBB\x8D\xCC\x81", "o\xCC\xA3\xCC\x81"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_nfc(c.nfd), c.nfc) << c.what;
        EXPECT_EQ(to_nfc(c.nfc), c.nfc) << c.what;
        EXPECT_EQ(to_nfd(c.nfc), c.nfd) << c.what;
        EXPECT_EQ(to_nfd(c.nfd), c.nfd) << c.what;
    }
    EXPECT_EQ(to_nfc("\xE2\x84\xAB"), "\xC3\x85"); // Angstrom sign
}

TEST(Unicode, AlreadyNormalTextIsUnchanged) {
    const std::vector<std::string> texts = {
        "plain ascii/path name.txt",
        "R\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80", // emoji outside the BMP
        std::string("with\0nul", 8),
    };
    for (const auto& t : texts) EXPECT_EQ(to_nfc(t), t);
    EXPECT_EQ(to_nfd(texts[0]), texts[0]);
    EXPECT_EQ(to_nfd(texts[2]), texts[2]);
    EXPECT_EQ(to_nfc(""), "");
    EXPECT_EQ(to_nfd(""), "");
}

TEST(Unicode, InvalidUtf8PassesThrough) {
    const std::vector<std::string> bad = {
        "cafe\xCC\x81\xFF",          // decomposed text plus a stray byte: not touched at all
        "\xC3",                      // cut-off sequence
        "\xC0\xAF",                  // overlong "/"
        "\xED\xA0\x80",              // UTF-16 surrogate
        "\xF4\x90\x80\x80",          // beyond U+10FFFF
        "\x80 continuation first",
    };
    for (const auto& b : bad) {
        EXPECT_EQ(to_nfc(b), b);
        EXPECT_EQ(to_nfd(b), b);
        EXPECT_FALSE(orbisk::unicode::is_valid_utf8(b)) << b;
    }
    const std::vector<std::string> good = {"",           "plain.txt", "caf\xC3\xA9", "cafe\xCC\x81",
                                           "\xF0\x9F\x98\x80 emoji", "\xEF\xBF\xBD replacement",
                                           std::string("nul\0inside", 11)};
    for (const std::string& g : good) {
        EXPECT_TRUE(orbisk::unicode::is_valid_utf8(g)) << g;
    }
}

} // namespace

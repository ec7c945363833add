// MD5, SHA-1, SHA-256, HMAC and Base64: published test vectors, the
// finalise-and-continue behaviour, and random inputs against libcrypto on
// both the SHA-instruction and the portable code.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/digests.h"

namespace {

// Runs the test body once with the SHA instructions (skipped when the CPU
// lacks them) and once with the portable code.
enum class Path { Accelerated, Portable };

// Fixture for the TEST_P cases below. The choice of code path is a process-wide switch, not a
// property of a hasher, so it has to be set before a test body hashes anything and put back
// afterwards.
class DigestPath : public ::testing::TestWithParam<Path> {
protected:
    // A skip or a fatal failure here keeps the test body from running, but googletest still calls
    // TearDown, so the switch is restored in those cases too.
    void SetUp() override {
        if (GetParam() == Path::Accelerated && !digest_dispatch::cpu_has_sha_extensions())
            GTEST_SKIP() << "this CPU has no SHA instructions";
        digest_dispatch::force_portable(GetParam() == Path::Portable);
        // Checks that the switch really took effect. If it did not, both parameter values could
        // run the same code and still pass.
        ASSERT_EQ(digest_dispatch::sha_extensions_in_use(), GetParam() == Path::Accelerated);
    }
    // Leaves the portable path unforced for whatever runs next in the process, including tests
    // that don't use this fixture.
    void TearDown() override { digest_dispatch::force_portable(false); }
};

// Supplies the last part of the test name, as in BothPaths/DigestPath.OneMillionA/Portable.
// googletest accepts only letters, digits and underscores here, and the names must be unique.
std::string path_name(const ::testing::TestParamInfo<Path>& info) {
    return info.param == Path::Accelerated ? "Accelerated" : "Portable";
}

// The parentheses matter: with braces, the two arguments would be taken as a list of characters
// instead of a count and a fill value.
std::string repeated(char c, std::size_t n) { return std::string(n, c); }

// Turns each pair of hex digits into one byte, so "0b14" gives the bytes 11 and 20. The bound i +
// 1 < size drops an unpaired last digit and gives an empty string for empty input.
std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

template <typename H>
std::string digest_of(const std::string& text) {
    // A new hasher for each call, so no case can be affected by what an earlier one fed.
    H h;
    return h(text);
}

// ---------------------------------------------------------------------------
// Published vectors

TEST_P(DigestPath, Md5Rfc1321Suite) {
    // The 62-byte input still fits in one 64-byte block, but its padding does not, as 62 + 1 + 8
    // is 71. The 80-digit input is longer than a block by itself.
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The quotes around the input keep the empty case visible in a failure message.
    for (const auto& [input, expected] : cases) EXPECT_EQ(digest_of<MD5>(input), expected) << '"' << input << '"';
}

TEST_P(DigestPath, ShaFips180Examples) {
    const std::string abc = "abc";
    // 448 bits are 56 bytes, one more than fits in a block together with the padding, so a second
    // block is needed. The 896-bit message below is 112 bytes and ends, padded, within its second
    // block.
    const std::string m448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string m896 =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
    EXPECT_EQ(digest_of<SHA1>(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(digest_of<SHA1>(abc), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(digest_of<SHA1>(m448), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(digest_of<SHA1>(m896), "a49b2446a02c645bf419f995b67091253a04a259");
    EXPECT_EQ(digest_of<SHA256>(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest_of<SHA256>(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest_of<SHA256>(m448), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(digest_of<SHA256>(m896), "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
}

TEST_P(DigestPath, OneMillionA) {
    // Fed in chunks of 1000 so the buffering path is exercised too.
    const std::string chunk = repeated('a', 1000);
    MD5 md5;
    SHA1 sha1;
    SHA256 sha256;
    // 1000 is 15 * 64 + 40, so a chunk rarely ends on a block boundary. The bytes left pending run
    // 40, 16, 56, 32, 8, 48, 24, 0 and then repeat, which makes the buffer join chunks at several
    // offsets.
    for (int i = 0; i < 1000; ++i) {
        md5.add(chunk.data(), chunk.size());
        sha1.add(chunk.data(), chunk.size());
        sha256.add(chunk.data(), chunk.size());
    }
    EXPECT_EQ(md5.getHash(), "7707d6ae4e027c70eea2a935c2296f21");
    EXPECT_EQ(sha1.getHash(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(sha256.getHash(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Padding adds one marker byte and an 8-byte length. With 55 bytes the sum is exactly 64, while 56
// spills into a second block. At 63 only the marker still fits, at 64 the padding takes a block of
// its own, and at 65 one data byte moves into the second block.
TEST_P(DigestPath, PaddingBoundaries) {
    struct Case {
        std::size_t length;
        const char* md5;
        const char* sha1;
        const char* sha256;
    };
    // Digests of `length` bytes of 'a'.
    const Case cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65", "c1c8bbdc22796e28c0e15163d20899b65621d65a",
         "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "3b0c8ac703f828b04c6c197006d17218", "c2db330f6083854c99d4b5bfb6e8f29f201be699",
         "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "b06521f39153d618550606be297466d5", "03f09f5b158a7a8cdad920bddc29b81c18a551f5",
         "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "014842d480b571495a4a0363793f7367", "0098ba824b5c16427bd7a1122a5a442a25ec644d",
         "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {65, "c743a45e0d2e6a95cb859adae0248435", "11655326c708d70319be2610e8a57d9a5b959d3b",
         "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    };
    for (const Case& c : cases) {
        const std::string input = repeated('a', c.length);
        // The left side is a std::string, so the table's const char* is compared by content and
        // not by address. The length is printed to tell which row failed.
        EXPECT_EQ(digest_of<MD5>(input), c.md5) << c.length;
        EXPECT_EQ(digest_of<SHA1>(input), c.sha1) << c.length;
        EXPECT_EQ(digest_of<SHA256>(input), c.sha256) << c.length;
    }
}

// ---------------------------------------------------------------------------
// Feeding and finalising

template <typename H>
void check_feeding() {
    // This object gives the one-shot reference digests for the whole function. It can be reused
    // because operator() begins a new message each time.
    H whole;
    const std::string expected = whole("abc");

    // Zero-length adds, one of them with a null pointer, are placed between the real pieces and
    // must not change the message.
    H split;
    split.add("a", 1);
    split.add("", 0);
    split.add(nullptr, 0);
    split.add("bc", 2);
    EXPECT_EQ(split.getHash(), expected);
    EXPECT_EQ(split.getHash(), expected); // a second call gives the same text

    // Raw form agrees with the hex form and leaves the state alone too.
    unsigned char raw[H::HashBytes];
    split.getHash(raw);
    EXPECT_EQ(hex_string(raw, H::HashBytes), expected);

    // Feeding after getHash continues the same message.
    split.add("defghijklmnopqrstuvwxyz", 23);
    // The 3 earlier bytes and these 23 form the 26-letter message. If getHash had left its padding
    // in the running state, the digests would differ.
    EXPECT_EQ(split.getHash(), whole("abcdefghijklmnopqrstuvwxyz"));

    // Across block boundaries: finalise after 100 bytes, continue to 200.
    const std::string longText = repeated('x', 200);
    H cont;
    // After 100 bytes one block is complete and 36 bytes are pending when getHash runs. The next
    // 100 must first supply the 28 bytes that fill that block, so both the chaining state and the
    // pending bytes have to survive finalising.
    cont.add(longText.data(), 100);
    EXPECT_EQ(cont.getHash(), whole(longText.substr(0, 100)));
    cont.add(longText.data() + 100, 100);
    EXPECT_EQ(cont.getHash(), whole(longText));

    // operator() starts over, whatever was fed before.
    H reused;
    reused.add("junk", 4);
    // Both call forms are made on an object that already holds data, first the junk and then the
    // previous message.
    EXPECT_EQ(reused("abc"), expected);
    EXPECT_EQ(reused("abc", 3), expected);
    reused.add("junk", 4);
    reused.reset();
    reused.add("abc", 3);
    EXPECT_EQ(reused.getHash(), expected);
}

TEST_P(DigestPath, SplitFeedingAndContinueAfterGetHash) {
    check_feeding<MD5>();
    check_feeding<SHA1>();
    check_feeding<SHA256>();
}

TEST_P(DigestPath, RawDigestByteOrder) {
    // MD5 words are written little-endian, SHA words big-endian: the raw bytes
    // equal the hex text read pairwise.
    unsigned char md5raw[MD5::HashBytes];
    MD5 md5;
    md5.add("abc", 3);
    md5.getHash(md5raw);
    // For "abc" the first MD5 word is 0x98500190 and must come out as 90 01 50 98, whereas the
    // first SHA-1 word, 0xa9993e36, keeps its written order. The length is passed explicitly
    // because a raw digest may contain zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(md5raw), sizeof md5raw), unhex("900150983cd24fb0d6963f7d28e17f72"));
    unsigned char sha1raw[SHA1::HashBytes];
    SHA1 sha1;
    sha1.add("abc", 3);
    sha1.getHash(sha1raw);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sha1raw), sizeof sha1raw),
              unhex("a9993e364706816aba3e25717850c26c9cd0d89d"));
}

// ---------------------------------------------------------------------------
// HMAC

TEST_P(DigestPath, HmacSha256Rfc4231) {
    struct Case {
        std::string key, data, expected;
    };
    // The keys cover both treatments: those of 4, 20 and 25 bytes are shorter than the 64-byte
    // block and get zero-padded, while those of 131 bytes are replaced by their digest first.
    const Case cases[] = {
        {repeated('\x0b', 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeated('\xaa', 20), repeated('\xdd', 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeated('\xcd', 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeated('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeated('\xaa', 131),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // hmac takes the data first and the key second, the reverse of the field order in Case. Both
    // are strings, so swapping them would still compile.
    for (const Case& c : cases) EXPECT_EQ(hmac<SHA256>(c.data, c.key), c.expected) << c.data;
    // Case 5 of the RFC: the output truncated to 128 bits.
    EXPECT_EQ(hmac<SHA256>("Test With Truncation", repeated('\x0c', 20)).substr(0, 32),
              "a3b6167473100ee06e0c796c2955552b");
    // Pointer form, data first.
    const std::string key = "Jefe", data = "what do ya want for nothing?";
    EXPECT_EQ(hmac<SHA256>(data.data(), data.size(), key.data(), key.size()),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST_P(DigestPath, HmacSha1Rfc2202) {
    struct Case {
        std::string key, data, expected;
    };
    // The 80-byte keys exceed the 64-byte block and so are hashed first; the last row's data is
    // longer than a block as well. The truncation row is compared here over its full 40 hex
    // digits.
    const Case cases[] = {
        {repeated('\x0b', 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {repeated('\xaa', 20), repeated('\xdd', 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeated('\xcd', 50),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {repeated('\x0c', 20), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {repeated('\xaa', 80), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {repeated('\xaa', 80), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const Case& c : cases) EXPECT_EQ(hmac<SHA1>(c.data, c.key), c.expected) << c.data;
}

TEST_P(DigestPath, HmacKeyOfExactlyOneBlockIsNotHashed) {
    // A 64-byte key is used as it is; 65 bytes are hashed first. Compare with
    // libcrypto's HMAC on both sides of the boundary.
    for (std::size_t keyLength : {63u, 64u, 65u}) {
        const std::string key = repeated('k', keyLength), data = "payload";
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int outLength = 0;
        // A null result would leave out without a digest, so the test stops here instead of
        // comparing. On success outLength holds the digest size, which hex_string needs because
        // the buffer is sized for the largest digest.
        ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &outLength),
                  nullptr);
        EXPECT_EQ(hmac<SHA256>(data, key), hex_string(out, outLength)) << keyLength;
    }
}

// ---------------------------------------------------------------------------
// Random inputs against libcrypto

std::string evp_hex(const EVP_MD* md, const std::string& input) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and can't be used in
    // a function that returns a string.
    EXPECT_EQ(EVP_Digest(input.data(), input.size(), out, &outLength, md, nullptr), 1);
    return hex_string(out, outLength);
}

template <typename H>
std::string split_digest(const std::string& input, std::mt19937& rng) {
    // Hashes the input in random pieces. The generator comes in by reference and advances, so
    // successive calls on the same input split it differently. Empty input skips the loop and
    // finalises a fresh hasher.
    H h;
    std::size_t pos = 0;
    while (pos < input.size()) {
        // Mostly small chunks, sometimes several blocks at once.
        const std::size_t limit = (rng() % 4 == 0) ? 300 : 70;
        // The draw ranges from 0 to limit inclusive, so empty adds occur as well; they leave pos
        // unchanged and the loop just draws again. The minimum keeps the last piece inside the
        // input.
        const std::size_t take = std::min<std::size_t>(input.size() - pos, rng() % (limit + 1));
        h.add(input.data() + pos, take);
        pos += take;
        if (rng() % 8 == 0) (void)h.getHash(); // finalising midway must not disturb the result
    }
    return h.getHash();
}

TEST_P(DigestPath, RandomInputsMatchLibcrypto) {
    // A fixed seed makes a failure repeatable, with the same inputs and the same splits in each
    // run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 600; ++round) {
        // The first 300 rounds use every length from 0 to 299, which covers each position within a
        // 64-byte block at least four times. Later rounds pick lengths up to 4999.
        const std::size_t length = round < 300 ? static_cast<std::size_t>(round) : rng() % 5000;
        std::string input(length, '\0');
        for (char& ch : input) ch = static_cast<char>(rng());
        EXPECT_EQ(split_digest<MD5>(input, rng), evp_hex(EVP_md5(), input)) << length;
        EXPECT_EQ(split_digest<SHA1>(input, rng), evp_hex(EVP_sha1(), input)) << length;
        EXPECT_EQ(split_digest<SHA256>(input, rng), evp_hex(EVP_sha256(), input)) << length;
    }
}

TEST_P(DigestPath, LargeUnalignedInputMatchesLibcrypto) {
    // Whole blocks compressed straight from an odd address, a few MiB long.
    std::mt19937 rng(777);
    // The extra byte allows a start at offset 1 while still leaving exactly 3 MiB, or 49152 whole
    // blocks.
    std::vector<char> storage((3 << 20) + 1);
    for (char& ch : storage) ch = static_cast<char>(rng());
    // A copy for libcrypto only. The hashers below must read from storage.data() + 1, since the
    // copy need not lie at an odd address.
    const std::string input(storage.data() + 1, storage.size() - 1);
    MD5 md5;
    SHA1 sha1;
    SHA256 sha256;
    EXPECT_EQ(md5(storage.data() + 1, input.size()), evp_hex(EVP_md5(), input));
    EXPECT_EQ(sha1(storage.data() + 1, input.size()), evp_hex(EVP_sha1(), input));
    EXPECT_EQ(sha256(storage.data() + 1, input.size()), evp_hex(EVP_sha256(), input));
}

// Runs every TEST_P body of the fixture once for each value; path_name labels the two runs.
INSTANTIATE_TEST_SUITE_P(BothPaths, DigestPath, ::testing::Values(Path::Accelerated, Path::Portable), path_name);

// Compares the two implementations directly, without libcrypto. It uses no fixture, as it has to
// flip the switch within each round.
TEST(DigestDispatch, PortableAndAcceleratedAgree) {
    // Without the instructions both halves of a round would use the portable code and the
    // comparison would prove nothing.
    if (!digest_dispatch::cpu_has_sha_extensions()) GTEST_SKIP() << "this CPU has no SHA instructions";
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        std::string input(rng() % 3000, '\0');
        for (char& ch : input) ch = static_cast<char>(rng());
        digest_dispatch::force_portable(true);
        const std::string sha1Portable = digest_of<SHA1>(input), sha256Portable = digest_of<SHA256>(input);
        // Selects the accelerated code for the comparison and also leaves the switch as other
        // tests expect it. A failed EXPECT doesn't leave the loop, so the test ends in this state
        // either way.
        digest_dispatch::force_portable(false);
        EXPECT_EQ(digest_of<SHA1>(input), sha1Portable);
        EXPECT_EQ(digest_of<SHA256>(input), sha256Portable);
    }
}

// ---------------------------------------------------------------------------
// Hex and Base64

TEST(HexString, LowerCaseTwoDigitsPerByte) {
    // 0x00 and 0x0f show that leading zeros are kept, and the bytes with letters show the case.
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(hex_string(bytes, sizeof bytes), "000fa0ff5c");
    EXPECT_EQ(hex_string(bytes, 0), "");
}

TEST(Base64, Rfc4648Section10Vectors) {
    // The lengths cover all three remainders modulo 3. For "f", 0x66 splits into 011001 and 10
    // filled up to 100000, that is 25 and 32, which gives "Zg" and two padding characters.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(encode_base64(reinterpret_cast<const unsigned char*>(input.data()),
                                static_cast<unsigned int>(input.size())),
                  expected)
            << '"' << input << '"';
}

TEST(Base64, EveryAlphabetCharacterAndNoLineBreaks) {
    // 0x00 0x10 0x83 0x10 0x51 0x87 ... encodes to the alphabet in order.
    std::vector<unsigned char> bytes;
    for (unsigned int i = 0; i < 64; i += 4) {
        // Packs four consecutive 6-bit values into 24 bits. For i = 4 the values 4, 5, 6, 7 give
        // 0x105187, stored as 10 51 87. The 16 rounds make 48 bytes, which encode to 64 characters
        // with no padding.
        const uint32_t v = (i << 18) | ((i + 1) << 12) | ((i + 2) << 6) | (i + 3);
        bytes.push_back(static_cast<unsigned char>(v >> 16));
        bytes.push_back(static_cast<unsigned char>(v >> 8));
        bytes.push_back(static_cast<unsigned char>(v));
    }
    EXPECT_EQ(encode_base64(bytes.data(), static_cast<unsigned int>(bytes.size())),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");

    // A long input stays on one line and matches libcrypto's encoder.
    std::vector<unsigned char> longInput(1000);
    for (std::size_t i = 0; i < longInput.size(); ++i) longInput[i] = static_cast<unsigned char>(i * 7 + 3);
    // Four characters for each started group of three bytes, plus one for the terminating zero
    // that EVP_EncodeBlock writes. For 1000 bytes that is 4 * 334 + 1 = 1337.
    std::vector<unsigned char> expected(4 * ((longInput.size() + 2) / 3) + 1);
    // The returned length, 1336 here, leaves out the terminating zero, so the string built from it
    // matches encode_base64's result in size.
    const int n = EVP_EncodeBlock(expected.data(), longInput.data(), static_cast<int>(longInput.size()));
    EXPECT_EQ(encode_base64(longInput.data(), static_cast<unsigned int>(longInput.size())),
              std::string(reinterpret_cast<char*>(expected.data()), static_cast<std::size_t>(n)));
}

TEST(Base64, ContentMd5OfRawDigest) {
    // The usual pairing: Base64 of the raw MD5 digest.
    MD5 md5;
    md5.add("abc", 3);
    unsigned char raw[MD5::HashBytes];
    md5.getHash(raw);
    // The 16 raw bytes encode to 24 characters ending in two padding characters. Encoding the
    // 32-digit hex text instead would give 44.
    EXPECT_EQ(encode_base64(raw, MD5::HashBytes), "kAFQmDzST7DWlj99KOF/cg==");
}

} // namespace

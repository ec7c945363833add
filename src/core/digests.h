// The engine's own message digests (MD5, SHA-1, SHA-256), HMAC over them and
// Base64. SHA-1 and SHA-256 use the CPU's SHA instructions when present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Choice of the compression code for SHA-1 and SHA-256. The SHA instructions
// (checked once with cpuid) are used unless the portable code is forced; the
// switch exists so that tests and benchmarks can run both against each other.
namespace digest_dispatch {
bool cpu_has_sha_extensions();
bool sha_extensions_in_use();
void force_portable(bool portable_only);
}

class MD5 {
public:
    static constexpr std::size_t HashBytes = 16;
    MD5() { reset(); }
    void reset();
    void add(const void* data, std::size_t numBytes);
    std::string getHash();                 // lower-case hex of everything fed so far
    void getHash(unsigned char buffer[HashBytes]); // raw digest; feeding may continue
    std::string operator()(const void* data, std::size_t numBytes);
    std::string operator()(const std::string& text);

private:
    uint64_t m_numBytes;
    std::size_t m_bufferSize;
    uint8_t m_buffer[64];
    uint32_t m_hash[4];
};

class SHA1 {
public:
    static constexpr std::size_t HashBytes = 20;
    SHA1() { reset(); }
    void reset();
    void add(const void* data, std::size_t numBytes);
    std::string getHash();
    void getHash(unsigned char buffer[HashBytes]);
    std::string operator()(const void* data, std::size_t numBytes);
    std::string operator()(const std::string& text);

private:
    uint64_t m_numBytes;
    std::size_t m_bufferSize;
    uint8_t m_buffer[64];
    uint32_t m_hash[5];
};

class SHA256 {
public:
    static constexpr std::size_t HashBytes = 32;
    SHA256() { reset(); }
    void reset();
    void add(const void* data, std::size_t numBytes);
    std::string getHash();
    void getHash(unsigned char buffer[HashBytes]);
    std::string operator()(const void* data, std::size_t numBytes);
    std::string operator()(const std::string& text);

private:
    uint64_t m_numBytes;
    std::size_t m_bufferSize;
    uint8_t m_buffer[64];
    uint32_t m_hash[8];
};

// Lower-case hex of raw bytes.
std::string hex_string(const unsigned char* bytes, std::size_t length);

// HMAC (RFC 2104, block size 64) of data under key, as lower-case hex.
template <typename HashMethod>
std::string hmac(const void* data, std::size_t numDataBytes, const void* key, std::size_t numKeyBytes) {
    unsigned char usedKey[64] = {0};
    if (numKeyBytes > 64) {
        HashMethod keyHasher;
        keyHasher.add(key, numKeyBytes);
        keyHasher.getHash(usedKey);
    } else {
        for (std::size_t i = 0; i < numKeyBytes; ++i) usedKey[i] = static_cast<const unsigned char*>(key)[i];
    }
    unsigned char pad[64];
    for (std::size_t i = 0; i < 64; ++i) pad[i] = usedKey[i] ^ 0x36;
    unsigned char inner[HashMethod::HashBytes];
    HashMethod innerHasher;
    innerHasher.add(pad, 64);
    innerHasher.add(data, numDataBytes);
    innerHasher.getHash(inner);
    for (std::size_t i = 0; i < 64; ++i) pad[i] = usedKey[i] ^ 0x5c;
    HashMethod outerHasher;
    outerHasher.add(pad, 64);
    outerHasher.add(inner, HashMethod::HashBytes);
    return outerHasher.getHash();
}

// Data first, key second.
template <typename HashMethod>
std::string hmac(const std::string& data, const std::string& key) {
    return hmac<HashMethod>(data.data(), data.size(), key.data(), key.size());
}

// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks).
std::string encode_base64(unsigned char const* bytes, unsigned int length);

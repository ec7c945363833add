// Owns the MD5, SHA-1 and SHA-256 hashers (block buffering, padding and the
// portable compression functions), the choice between portable code and the
// x86 SHA-instruction code (digests_x86.cpp), hex_string and encode_base64.
#include "core/digests.h"

#include <atomic>
#include <cstring>

// The SHA-instruction code and the cpuid check, in digests_x86.cpp.
namespace digests_x86 {
// cpu_has_sha_extensions asks this once and keeps the answer. The two functions below may run only
// where it returned true, because use_sha_extensions is the one gate in front of them.
bool cpu_supports_sha();
// Has to be interchangeable with sha1_blocks_portable: the same order of state words, 64 * blocks
// bytes read, and data accepted at any alignment, since feed hands the caller's pointer straight
// through. One message can even pass through both when force_portable is called between two add
// calls.
void sha1_blocks_shani(uint32_t state[5], const uint8_t* data, std::size_t blocks);
void sha256_blocks_shani(uint32_t state[8], const uint8_t* data, std::size_t blocks);
} // namespace digests_x86

namespace {

// ---------------------------------------------------------------------------
// Byte order helpers (memcpy compiles to single loads/stores).

inline uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    // p can point anywhere into the caller's data, so it may be unaligned; a cast to uint32_t*
    // would break alignment and aliasing rules, while memcpy does not.
    std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// Bytes 01 02 03 04 give 0x01020304: a little-endian host loads 0x04030201 and the swap turns it
// round. Where the compiler does not define __BYTE_ORDER__, both load helpers and both 32-bit
// store helpers assume little-endian.
inline uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void store_le32(uint8_t* p, uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, 4);
}

inline void store_be32(uint8_t* p, uint32_t v) {
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, 4);
}

// Works by shifting values, so it needs no byte order check, unlike the 32-bit helpers.
inline void store_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The lowest byte goes last: v = 24 leaves p[0] to p[6] zero and puts 0x18 into p[7].
inline void store_be64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[7 - i] = static_cast<uint8_t>(v >> (8 * i));
}

// n must lie in 1 to 31 for both rotations: with 0 the other shift would be by 32, which is
// undefined for a 32-bit value. The constants used here run from 1 to 30.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// ---------------------------------------------------------------------------
// MD5 (RFC 1321). Each step adds message word and constant first (off the
// dependency chain through a), and uses the cheaper equivalent forms of the
// round functions: F = d ^ (b & (c ^ d)); G split into two disjoint terms
// (~d & c) + (d & b) that can be added separately.

#define MD5_F(a, b, c, d, x, s, k)                 \
    a += (x) + (k);                                \
    a += (d) ^ ((b) & ((c) ^ (d)));                \
    a = rotl(a, s) + (b);

// Each bit of d picks b where it is 1 and c where it is 0, so the two terms never share a bit and
// adding them equals OR-ing them. On four bits with b = 1100, c = 1010, d = 0110 the terms are
// 1000 and 0100, together 1100.
#define MD5_G(a, b, c, d, x, s, k)                 \
    a += (x) + (k);                                \
    a += (~(d) & (c));                             \
    a += ((d) & (b));                              \
    a = rotl(a, s) + (b);

#define MD5_H(a, b, c, d, x, s, k)                 \
    a += (x) + (k);                                \
    a += (b) ^ (c) ^ (d);                          \
    a = rotl(a, s) + (b);

#define MD5_I(a, b, c, d, x, s, k)                 \
    a += (x) + (k);                                \
    a += (c) ^ ((b) | ~(d));                       \
    a = rotl(a, s) + (b);

// Updates state in place from 64 * blocks bytes at p, at any alignment. With blocks = 0 the state
// comes out unchanged.
void md5_blocks(uint32_t state[4], const uint8_t* p, std::size_t blocks) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    while (blocks--) {
        // All sixteen words are loaded up front because the later rounds read them in other
        // orders, for example x1, x6, x11, x0 at the start of the second round.
        const uint32_t x0 = load_le32(p + 0), x1 = load_le32(p + 4), x2 = load_le32(p + 8),
                       x3 = load_le32(p + 12), x4 = load_le32(p + 16), x5 = load_le32(p + 20),
                       x6 = load_le32(p + 24), x7 = load_le32(p + 28), x8 = load_le32(p + 32),
                       x9 = load_le32(p + 36), x10 = load_le32(p + 40), x11 = load_le32(p + 44),
                       x12 = load_le32(p + 48), x13 = load_le32(p + 52), x14 = load_le32(p + 56),
                       x15 = load_le32(p + 60);
        // The values from before the block are added back after the 64 steps; without that
        // addition the steps could be run backwards and the digest would be wrong.
        const uint32_t sa = a, sb = b, sc = c, sd = d;

        // Each step changes only its first argument. The names rotate by one place per step and
        // are back in their first position after four, so no values are moved between variables;
        // the order of these lines is part of the algorithm.
        MD5_F(a, b, c, d, x0, 7, 0xd76aa478u)
        MD5_F(d, a, b, c, x1, 12, 0xe8c7b756u)
        MD5_F(c, d, a, b, x2, 17, 0x242070dbu)
        MD5_F(b, c, d, a, x3, 22, 0xc1bdceeeu)
        MD5_F(a, b, c, d, x4, 7, 0xf57c0fafu)
        MD5_F(d, a, b, c, x5, 12, 0x4787c62au)
        MD5_F(c, d, a, b, x6, 17, 0xa8304613u)
        MD5_F(b, c, d, a, x7, 22, 0xfd469501u)
        MD5_F(a, b, c, d, x8, 7, 0x698098d8u)
        MD5_F(d, a, b, c, x9, 12, 0x8b44f7afu)
        MD5_F(c, d, a, b, x10, 17, 0xffff5bb1u)
        MD5_F(b, c, d, a, x11, 22, 0x895cd7beu)
        MD5_F(a, b, c, d, x12, 7, 0x6b901122u)
        MD5_F(d, a, b, c, x13, 12, 0xfd987193u)
        MD5_F(c, d, a, b, x14, 17, 0xa679438eu)
        MD5_F(b, c, d, a, x15, 22, 0x49b40821u)

        MD5_G(a, b, c, d, x1, 5, 0xf61e2562u)
        MD5_G(d, a, b, c, x6, 9, 0xc040b340u)
        MD5_G(c, d, a, b, x11, 14, 0x265e5a51u)
        MD5_G(b, c, d, a, x0, 20, 0xe9b6c7aau)
        MD5_G(a, b, c, d, x5, 5, 0xd62f105du)
        MD5_G(d, a, b, c, x10, 9, 0x02441453u)
        MD5_G(c, d, a, b, x15, 14, 0xd8a1e681u)
        MD5_G(b, c, d, a, x4, 20, 0xe7d3fbc8u)
        MD5_G(a, b, c, d, x9, 5, 0x21e1cde6u)
        MD5_G(d, a, b, c, x14, 9, 0xc33707d6u)
        MD5_G(c, d, a, b, x3, 14, 0xf4d50d87u)
        MD5_G(b, c, d, a, x8, 20, 0x455a14edu)
        MD5_G(a, b, c, d, x13, 5, 0xa9e3e905u)
        MD5_G(d, a, b, c, x2, 9, 0xfcefa3f8u)
        MD5_G(c, d, a, b, x7, 14, 0x676f02d9u)
        MD5_G(b, c, d, a, x12, 20, 0x8d2a4c8au)

        MD5_H(a, b, c, d, x5, 4, 0xfffa3942u)
        MD5_H(d, a, b, c, x8, 11, 0x8771f681u)
        MD5_H(c, d, a, b, x11, 16, 0x6d9d6122u)
        MD5_H(b, c, d, a, x14, 23, 0xfde5380cu)
        MD5_H(a, b, c, d, x1, 4, 0xa4beea44u)
        MD5_H(d, a, b, c, x4, 11, 0x4bdecfa9u)
        MD5_H(c, d, a, b, x7, 16, 0xf6bb4b60u)
        MD5_H(b, c, d, a, x10, 23, 0xbebfbc70u)
        MD5_H(a, b, c, d, x13, 4, 0x289b7ec6u)
        MD5_H(d, a, b, c, x0, 11, 0xeaa127fau)
        MD5_H(c, d, a, b, x3, 16, 0xd4ef3085u)
        MD5_H(b, c, d, a, x6, 23, 0x04881d05u)
        MD5_H(a, b, c, d, x9, 4, 0xd9d4d039u)
        MD5_H(d, a, b, c, x12, 11, 0xe6db99e5u)
        MD5_H(c, d, a, b, x15, 16, 0x1fa27cf8u)
        MD5_H(b, c, d, a, x2, 23, 0xc4ac5665u)

        MD5_I(a, b, c, d, x0, 6, 0xf4292244u)
        MD5_I(d, a, b, c, x7, 10, 0x432aff97u)
        MD5_I(c, d, a, b, x14, 15, 0xab9423a7u)
        MD5_I(b, c, d, a, x5, 21, 0xfc93a039u)
        MD5_I(a, b, c, d, x12, 6, 0x655b59c3u)
        MD5_I(d, a, b, c, x3, 10, 0x8f0ccc92u)
        MD5_I(c, d, a, b, x10, 15, 0xffeff47du)
        MD5_I(b, c, d, a, x1, 21, 0x85845dd1u)
        MD5_I(a, b, c, d, x8, 6, 0x6fa87e4fu)
        MD5_I(d, a, b, c, x15, 10, 0xfe2ce6e0u)
        MD5_I(c, d, a, b, x6, 15, 0xa3014314u)
        MD5_I(b, c, d, a, x13, 21, 0x4e0811a1u)
        MD5_I(a, b, c, d, x4, 6, 0xf7537e82u)
        MD5_I(d, a, b, c, x11, 10, 0xbd3af235u)
        MD5_I(c, d, a, b, x2, 15, 0x2ad7d2bbu)
        MD5_I(b, c, d, a, x9, 21, 0xeb86d391u)

        a += sa;
        b += sb;
        c += sc;
        d += sd;
        p += 64;
    }
    // The working variables carry the chaining values from block to block, so state is stale
    // inside the loop and becomes current only here.
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

// ---------------------------------------------------------------------------
// SHA-1 (FIPS 180-4), portable. The message schedule lives in a 16-word ring.

#define SHA1_W(t) (w[(t) & 15] = rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))

// For rounds 0 to 15 only: it indexes w[t] without a mask and fills the ring that the later rounds
// read.
#define SHA1_R0(a, b, c, d, e, t)                                             \
    w[t] = load_be32(p + 4 * (t));                                            \
    e += rotl(a, 5) + ((d) ^ ((b) & ((c) ^ (d)))) + 0x5a827999u + w[t];       \
    b = rotl(b, 30);
// Same round function and constant as SHA1_R0, but the word comes from the schedule. SHA1_W(t)
// overwrites a ring slot, so it must be expanded once per round and in rising t. The offsets 13,
// 8, 2 and 0 mean t-3, t-8, t-14 and t-16 modulo 16: round 16 sets w[0] from w[13], w[8], w[2] and
// the old w[0].
#define SHA1_R1(a, b, c, d, e, t)                                             \
    e += rotl(a, 5) + ((d) ^ ((b) & ((c) ^ (d)))) + 0x5a827999u + SHA1_W(t);  \
    b = rotl(b, 30);
#define SHA1_R2(a, b, c, d, e, t)                                             \
    e += rotl(a, 5) + ((b) ^ (c) ^ (d)) + 0x6ed9eba1u + SHA1_W(t);            \
    b = rotl(b, 30);
// The function is the bitwise majority of b, c and d: a result bit is 1 when at least two of the
// three are 1.
#define SHA1_R3(a, b, c, d, e, t)                                             \
    e += rotl(a, 5) + ((((b) | (c)) & (d)) | ((b) & (c))) + 0x8f1bbcdcu + SHA1_W(t); \
    b = rotl(b, 30);
// Mixes b, c and d by XOR just as SHA1_R2 does; only the constant differs.
#define SHA1_R4(a, b, c, d, e, t)                                             \
    e += rotl(a, 5) + ((b) ^ (c) ^ (d)) + 0xca62c1d6u + SHA1_W(t);            \
    b = rotl(b, 30);

// Five rounds with the variables rotated, so no moves are needed.
#define SHA1_FIVE(R, t)                     \
    R(a, b, c, d, e, (t) + 0)               \
    R(e, a, b, c, d, (t) + 1)               \
    R(d, e, a, b, c, (t) + 2)               \
    R(c, d, e, a, b, (t) + 3)               \
    R(b, c, d, e, a, (t) + 4)

void sha1_blocks_portable(uint32_t state[5], const uint8_t* p, std::size_t blocks) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // Sixteen words are enough for 80 rounds, since a round looks back at most 16 words. The ring
    // needs no initial value: rounds 0 to 15 write every slot before the schedule reads one.
    uint32_t w[16];
    while (blocks--) {
        const uint32_t sa = a, sb = b, sc = c, sd = d, se = e;
        // Five rounds bring the variable names back to their places, so groups of five can follow
        // each other. Rounds 15 to 19 are written out singly because the switch from loading words
        // to computing them falls after round 15, inside a group.
        SHA1_FIVE(SHA1_R0, 0)
        SHA1_FIVE(SHA1_R0, 5)
        SHA1_FIVE(SHA1_R0, 10)
        SHA1_R0(a, b, c, d, e, 15)
        SHA1_R1(e, a, b, c, d, 16)
        SHA1_R1(d, e, a, b, c, 17)
        SHA1_R1(c, d, e, a, b, 18)
        SHA1_R1(b, c, d, e, a, 19)
        SHA1_FIVE(SHA1_R2, 20)
        SHA1_FIVE(SHA1_R2, 25)
        SHA1_FIVE(SHA1_R2, 30)
        SHA1_FIVE(SHA1_R2, 35)
        SHA1_FIVE(SHA1_R3, 40)
        SHA1_FIVE(SHA1_R3, 45)
        SHA1_FIVE(SHA1_R3, 50)
        SHA1_FIVE(SHA1_R3, 55)
        SHA1_FIVE(SHA1_R4, 60)
        SHA1_FIVE(SHA1_R4, 65)
        SHA1_FIVE(SHA1_R4, 70)
        SHA1_FIVE(SHA1_R4, 75)
        a += sa;
        b += sb;
        c += sc;
        d += sd;
        e += se;
        p += 64;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
}

#undef SHA1_W
#undef SHA1_R0
#undef SHA1_R1
#undef SHA1_R2
#undef SHA1_R3
#undef SHA1_R4
#undef SHA1_FIVE

// ---------------------------------------------------------------------------
// SHA-256 (FIPS 180-4), portable.

constexpr uint32_t kSha256K[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// These names differ from the next pair only in the case of the s. The capital forms mix the
// working variables in a round; the small ones build the message schedule and end in a plain
// shift, not a rotation.
#define SHA256_S0(x) (rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22))
#define SHA256_S1(x) (rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25))
#define SHA256_s0(x) (rotr(x, 7) ^ rotr(x, 18) ^ ((x) >> 3))
#define SHA256_s1(x) (rotr(x, 17) ^ rotr(x, 19) ^ ((x) >> 10))

// wt must appear exactly once in the body, because the expressions passed for it write to the ring
// w. Only d and h change; the caller rotates the names instead of moving values. The braces keep
// t1 and t2 local, so the macro can be repeated in one scope.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, t, wt)                                   \
    {                                                                                 \
        const uint32_t t1 = h + SHA256_S1(e) + ((g) ^ ((e) & ((f) ^ (g)))) + kSha256K[t] + (wt); \
        const uint32_t t2 = SHA256_S0(a) + (((a) & (b)) | ((c) & ((a) | (b))));       \
        d += t1;                                                                      \
        h = t1 + t2;                                                                  \
    }

// The slot still holds the word from 16 rounds ago, which is why += is enough. Offsets 14, 9 and 1
// mean t-2, t-7 and t-15 modulo 16: for t = 16, w[0] grows by s1(w[14]) + w[9] + s0(w[1]).
// Expansions must come in rising t.
#define SHA256_WX(t)                                                                 \
    (w[(t) & 15] += SHA256_s1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + SHA256_s0(w[((t) + 1) & 15]))

// WEXPR is the name of a macro, either SHA256_WLOAD or SHA256_WX, expanded once per round. After
// eight rounds the names a to h are back in place, so groups can be chained.
#define SHA256_EIGHT(base, WEXPR)                                                    \
    SHA256_ROUND(a, b, c, d, e, f, g, h, (base) + 0, WEXPR((base) + 0))              \
    SHA256_ROUND(h, a, b, c, d, e, f, g, (base) + 1, WEXPR((base) + 1))              \
    SHA256_ROUND(g, h, a, b, c, d, e, f, (base) + 2, WEXPR((base) + 2))              \
    SHA256_ROUND(f, g, h, a, b, c, d, e, (base) + 3, WEXPR((base) + 3))              \
    SHA256_ROUND(e, f, g, h, a, b, c, d, (base) + 4, WEXPR((base) + 4))              \
    SHA256_ROUND(d, e, f, g, h, a, b, c, (base) + 5, WEXPR((base) + 5))              \
    SHA256_ROUND(c, d, e, f, g, h, a, b, (base) + 6, WEXPR((base) + 6))              \
    SHA256_ROUND(b, c, d, e, f, g, h, a, (base) + 7, WEXPR((base) + 7))

// Valid for t below 16 only, as the index is not masked.
#define SHA256_WLOAD(t) (w[t] = load_be32(p + 4 * (t)))

void sha256_blocks_portable(uint32_t state[8], const uint8_t* p, std::size_t blocks) {
    uint32_t w[16];
    while (blocks--) {
        // Unlike the MD5 and SHA-1 loops, this one reads the chaining words afresh for each block
        // and adds into state at its end, so state itself serves as the saved copy.
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        // The first two groups must load the sixteen message words before any SHA256_WX group
        // runs, since that macro updates the ring in place.
        SHA256_EIGHT(0, SHA256_WLOAD)
        SHA256_EIGHT(8, SHA256_WLOAD)
        SHA256_EIGHT(16, SHA256_WX)
        SHA256_EIGHT(24, SHA256_WX)
        SHA256_EIGHT(32, SHA256_WX)
        SHA256_EIGHT(40, SHA256_WX)
        SHA256_EIGHT(48, SHA256_WX)
        SHA256_EIGHT(56, SHA256_WX)
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
        p += 64;
    }
}

#undef SHA256_S0
#undef SHA256_S1
#undef SHA256_s0
#undef SHA256_s1
#undef SHA256_ROUND
#undef SHA256_WX
#undef SHA256_EIGHT
#undef SHA256_WLOAD

// ---------------------------------------------------------------------------
// Dispatch.

std::atomic<bool> portable_forced{false};

// Relaxed order suffices because the flag guards no other data. It is read on every call for a run
// of blocks, so a change takes effect at the next such call, not within one.
bool use_sha_extensions() {
    return digest_dispatch::cpu_has_sha_extensions() && !portable_forced.load(std::memory_order_relaxed);
}

void sha1_blocks(uint32_t state[5], const uint8_t* p, std::size_t blocks) {
    if (use_sha_extensions())
        digests_x86::sha1_blocks_shani(state, p, blocks);
    else
        sha1_blocks_portable(state, p, blocks);
}

void sha256_blocks(uint32_t state[8], const uint8_t* p, std::size_t blocks) {
    if (use_sha_extensions())
        digests_x86::sha256_blocks_shani(state, p, blocks);
    else
        sha256_blocks_portable(state, p, blocks);
}

// ---------------------------------------------------------------------------
// Shared buffering: feeds whole blocks straight from the input, keeps the rest.

template <typename Blocks>
void feed(const void* data, std::size_t numBytes, uint64_t& compressed, std::size_t& waiting, uint8_t (&buffer)[64],
          uint32_t* hash, Blocks blocks) {
    // An empty input leaves the hasher as it is, and data may then be null, since no pointer
    // arithmetic or memcpy is reached.
    if (numBytes == 0) return;
    auto p = static_cast<const uint8_t*>(data);
    // Between calls waiting is at most 63, and compressed + waiting is the number of bytes fed so
    // far. Earlier bytes have to be completed to a block and compressed before any new whole
    // block, or the message order would be lost.
    if (waiting > 0) {
        // Takes what fits: with 60 bytes waiting and 10 new ones, 4 complete the block and the
        // other 6 end up in the emptied buffer below.
        const std::size_t take = numBytes < 64 - waiting ? numBytes : 64 - waiting;
        std::memcpy(buffer + waiting, p, take);
        waiting += take;
        p += take;
        numBytes -= take;
        // The input ran out before the block was full; going on would let the code below reset
        // waiting or overwrite the buffer's start.
        if (waiting < 64) return;
        blocks(hash, buffer, 1);
        compressed += 64;
        waiting = 0;
    }
    // Whole blocks skip the buffer. With nothing waiting, 200 bytes give whole = 3: 192 bytes are
    // compressed from the input and 8 are kept.
    const std::size_t whole = numBytes / 64;
    if (whole > 0) {
        blocks(hash, p, whole);
        // Widened before multiplying, so that the product is not cut off where size_t has 32 bits.
        compressed += 64 * static_cast<uint64_t>(whole);
        p += 64 * whole;
        numBytes -= 64 * whole;
    }
    // The buffer is empty whenever this point is reached, so the rest, at most 63 bytes, goes to
    // its start.
    if (numBytes > 0) {
        std::memcpy(buffer, p, numBytes);
        waiting = numBytes;
    }
}

// Pads a copy of the waiting bytes and compresses it into a copy of the
// chaining words; the hasher itself is left as it was, so feeding may go on.
// Returns the final chaining words in `out`.
template <std::size_t Words, typename Blocks>
void finish_copy(uint64_t compressed, std::size_t waiting, const uint8_t (&buffer)[64], const uint32_t* hash,
                 bool bigEndianLength, uint32_t (&out)[Words], Blocks blocks) {
    // Two blocks are the most padding can need: 63 waiting bytes, the 0x80 marker and the 8-byte
    // length make 72.
    uint8_t tail[128];
    std::memcpy(tail, buffer, waiting);
    tail[waiting] = 0x80;
    // With 55 bytes waiting, 55 + 1 + 8 = 64 still fits one block; with 56 the sum is 65 and the
    // length moves to the end of a second block.
    const std::size_t total = waiting + 1 + 8 <= 64 ? 64 : 128;
    std::memset(tail + waiting + 1, 0, total - waiting - 1);
    // The length covers the whole message in bits, without the padding: 3 bytes give 24. It wraps
    // modulo 2^64.
    const uint64_t bits = (compressed + waiting) * 8;
    // MD5 passes false here, SHA-1 and SHA-256 pass true; the wrong order would change every
    // digest but that of the empty message.
    if (bigEndianLength)
        store_be64(tail + total - 8, bits);
    else
        store_le64(tail + total - 8, bits);
    // The block function updates its state argument in place, so it is given this copy and not the
    // hasher's own words.
    for (std::size_t i = 0; i < Words; ++i) out[i] = hash[i];
    blocks(out, tail, total / 64);
}

// Writes the high four bits first, so the byte 0xaf becomes "af". Length 0 gives an empty string.
std::string to_hex(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text(2 * length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

// The standard Base64 alphabet (RFC 4648); the same text as base64_chars.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

// ---------------------------------------------------------------------------

namespace digest_dispatch {

bool cpu_has_sha_extensions() {
    // A function-local static is initialised once even when several threads arrive together, so
    // the check is not repeated for each run of blocks.
    static const bool has = digests_x86::cpu_supports_sha();
    return has;
}

bool sha_extensions_in_use() { return use_sha_extensions(); }

// The setting is process-wide and reaches hashers already in use, from their next run of blocks.
// Passing false returns the choice to the processor check.
void force_portable(bool portable_only) { portable_forced.store(portable_only, std::memory_order_relaxed); }

} // namespace digest_dispatch

// ---------------------------------------------------------------------------
// MD5

void MD5::reset() {
    // Counts compressed bytes only; those still in the buffer are counted by m_bufferSize. The
    // buffer needs no clearing, because only its first m_bufferSize bytes are ever read.
    m_numBytes = 0;
    m_bufferSize = 0;
    m_hash[0] = 0x67452301u;
    m_hash[1] = 0xefcdab89u;
    m_hash[2] = 0x98badcfeu;
    m_hash[3] = 0x10325476u;
}

void MD5::add(const void* data, std::size_t numBytes) {
    feed(data, numBytes, m_numBytes, m_bufferSize, m_buffer, m_hash, md5_blocks);
}

// The caller provides room for HashBytes bytes. The hasher is not reset, so calling this twice
// gives the same digest, and add may continue the message afterwards.
void MD5::getHash(unsigned char buffer[HashBytes]) {
    uint32_t words[4];
    finish_copy(m_numBytes, m_bufferSize, m_buffer, m_hash, false, words, md5_blocks);
    // MD5 writes its words lowest byte first, so 0x67452301 becomes 01 23 45 67; the SHA digests
    // below use the opposite order.
    for (int i = 0; i < 4; ++i) store_le32(buffer + 4 * i, words[i]);
}

std::string MD5::getHash() {
    unsigned char raw[HashBytes];
    getHash(raw);
    return to_hex(raw, HashBytes);
}

std::string MD5::operator()(const void* data, std::size_t numBytes) {
    // Drops whatever was added before. The new data stays in the hasher afterwards, so a later add
    // extends it unless reset is called.
    reset();
    add(data, numBytes);
    return getHash();
}

// Uses the string's size and not a terminator, so zero bytes inside the text are hashed too.
std::string MD5::operator()(const std::string& text) { return (*this)(text.data(), text.size()); }

// ---------------------------------------------------------------------------
// SHA1

void SHA1::reset() {
    m_numBytes = 0;
    m_bufferSize = 0;
    m_hash[0] = 0x67452301u;
    m_hash[1] = 0xefcdab89u;
    m_hash[2] = 0x98badcfeu;
    m_hash[3] = 0x10325476u;
    m_hash[4] = 0xc3d2e1f0u;
}

void SHA1::add(const void* data, std::size_t numBytes) {
    // sha1_blocks chooses the implementation on each call, so nothing about that choice is stored
    // in the hasher.
    feed(data, numBytes, m_numBytes, m_bufferSize, m_buffer, m_hash, sha1_blocks);
}

void SHA1::getHash(unsigned char buffer[HashBytes]) {
    uint32_t words[5];
    finish_copy(m_numBytes, m_bufferSize, m_buffer, m_hash, true, words, sha1_blocks);
    // Highest byte first, five words for 20 bytes.
    for (int i = 0; i < 5; ++i) store_be32(buffer + 4 * i, words[i]);
}

std::string SHA1::getHash() {
    unsigned char raw[HashBytes];
    getHash(raw);
    return to_hex(raw, HashBytes);
}

std::string SHA1::operator()(const void* data, std::size_t numBytes) {
    reset();
    add(data, numBytes);
    return getHash();
}

std::string SHA1::operator()(const std::string& text) { return (*this)(text.data(), text.size()); }

// ---------------------------------------------------------------------------
// SHA256

void SHA256::reset() {
    m_numBytes = 0;
    m_bufferSize = 0;
    m_hash[0] = 0x6a09e667u;
    m_hash[1] = 0xbb67ae85u;
    m_hash[2] = 0x3c6ef372u;
    m_hash[3] = 0xa54ff53au;
    m_hash[4] = 0x510e527fu;
    m_hash[5] = 0x9b05688cu;
    m_hash[6] = 0x1f83d9abu;
    m_hash[7] = 0x5be0cd19u;
}

void SHA256::add(const void* data, std::size_t numBytes) {
    feed(data, numBytes, m_numBytes, m_bufferSize, m_buffer, m_hash, sha256_blocks);
}

void SHA256::getHash(unsigned char buffer[HashBytes]) {
    uint32_t words[8];
    // Pads into a local copy with a big-endian length, so an intermediate digest can be taken
    // without disturbing the running one.
    finish_copy(m_numBytes, m_bufferSize, m_buffer, m_hash, true, words, sha256_blocks);
    for (int i = 0; i < 8; ++i) store_be32(buffer + 4 * i, words[i]);
}

std::string SHA256::getHash() {
    unsigned char raw[HashBytes];
    getHash(raw);
    return to_hex(raw, HashBytes);
}

std::string SHA256::operator()(const void* data, std::size_t numBytes) {
    reset();
    add(data, numBytes);
    return getHash();
}

std::string SHA256::operator()(const std::string& text) { return (*this)(text.data(), text.size()); }

// ---------------------------------------------------------------------------

std::string hex_string(const unsigned char* bytes, std::size_t length) { return to_hex(bytes, length); }

std::string encode_base64(unsigned char const* bytes, unsigned int length) {
    std::string out;
    // Four characters per started group of three bytes: 4 bytes give (4 + 2) / 3 = 2 groups, so 8
    // characters. The cast keeps the + 2 from wrapping in unsigned int where size_t is wider.
    out.reserve(((static_cast<std::size_t>(length) + 2) / 3) * 4);
    unsigned int i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes become one 24-bit number that is cut into four 6-bit indexes: "Man" is
        // 0x4d616e, giving 19, 22, 5, 46 and so "TWFu".
        const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    const unsigned int rest = length - i;
    // One or two bytes are left over. With none, including empty input, no padding is written and
    // bytes is not read here.
    if (rest > 0) {
        // Missing bytes count as zero bits: "M" alone gives the indexes 19 and 16, so "TQ==".
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (rest == 2) v |= uint32_t(bytes[i + 1]) << 8;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        // Two left-over bytes need a third character for their last four bits, so "Ma" gives
        // "TWE="; one byte is fully covered by two characters and gets a second "=" instead.
        out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Owns the SHA-1 and SHA-256 compression functions that use the x86 SHA
// instructions, and the cpuid check that says whether the CPU has them. The
// functions are compiled for the SHA/SSE4.1 target only; callers use them
// only after cpu_supports_sha() returned true. On other CPUs the functions
// exist but are never called.
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define DIGESTS_HAVE_X86 1
#else
#define DIGESTS_HAVE_X86 0
#include <cstdlib>
#endif

namespace digests_x86 {

bool cpu_supports_sha();
void sha1_blocks_shani(uint32_t state[5], const uint8_t* data, std::size_t blocks);
void sha256_blocks_shani(uint32_t state[8], const uint8_t* data, std::size_t blocks);

#if DIGESTS_HAVE_X86

bool cpu_supports_sha() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

// SHA-1 with sha1rnds4/sha1nexte/sha1msg1/sha1msg2. Group i covers rounds
// 4i..4i+3 and uses message register w[i % 4]; the register for group i+4 is
// built over groups i+1 (msg1), i+2 (xor) and i+3 (msg2). The E value for a
// group is derived (sha1nexte) from the ABCD value two round groups earlier.
__attribute__((target("sha,sse4.1"))) void sha1_blocks_shani(uint32_t state[5], const uint8_t* data,
                                                             std::size_t blocks) {
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    abcd = _mm_shuffle_epi32(abcd, 0x1b);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    __m128i e1;

    while (blocks--) {
        const __m128i abcdSave = abcd;
        const __m128i eSave = e0;
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 0)), byteSwap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), byteSwap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), byteSwap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), byteSwap);

        // Group with message register W, E value E (updated), next E NE,
        // round function F; PREV/NEXT/NEXT2 name the neighbouring registers.
#define SHA1_GROUP_FIRST(W, E, NE, F) \
    E = _mm_add_epi32(E, W);          \
    NE = abcd;                        \
    abcd = _mm_sha1rnds4_epu32(abcd, E, F);
#define SHA1_GROUP(W, E, NE, F) \
    E = _mm_sha1nexte_epu32(E, W); \
    NE = abcd;                     \
    abcd = _mm_sha1rnds4_epu32(abcd, E, F);
#define SHA1_MSG1(PREV, W) PREV = _mm_sha1msg1_epu32(PREV, W);
#define SHA1_XOR(NEXT2, W) NEXT2 = _mm_xor_si128(NEXT2, W);
#define SHA1_MSG2(NEXT, W) NEXT = _mm_sha1msg2_epu32(NEXT, W);

        // group 0
        SHA1_GROUP_FIRST(w0, e0, e1, 0)
        // group 1
        SHA1_GROUP(w1, e1, e0, 0) SHA1_MSG1(w0, w1)
        // group 2
        SHA1_GROUP(w2, e0, e1, 0) SHA1_MSG1(w1, w2) SHA1_XOR(w0, w2)
        // groups 3..16: msg1, xor and msg2 all active
        SHA1_MSG2(w0, w3) SHA1_GROUP(w3, e1, e0, 0) SHA1_MSG1(w2, w3) SHA1_XOR(w1, w3)
        SHA1_MSG2(w1, w0) SHA1_GROUP(w0, e0, e1, 0) SHA1_MSG1(w3, w0) SHA1_XOR(w2, w0)   // 4
        SHA1_MSG2(w2, w1) SHA1_GROUP(w1, e1, e0, 1) SHA1_MSG1(w0, w1) SHA1_XOR(w3, w1)   // 5
        SHA1_MSG2(w3, w2) SHA1_GROUP(w2, e0, e1, 1) SHA1_MSG1(w1, w2) SHA1_XOR(w0, w2)   // 6
        SHA1_MSG2(w0, w3) SHA1_GROUP(w3, e1, e0, 1) SHA1_MSG1(w2, w3) SHA1_XOR(w1, w3)   // 7
        SHA1_MSG2(w1, w0) SHA1_GROUP(w0, e0, e1, 1) SHA1_MSG1(w3, w0) SHA1_XOR(w2, w0)   // 8
        SHA1_MSG2(w2, w1) SHA1_GROUP(w1, e1, e0, 1) SHA1_MSG1(w0, w1) SHA1_XOR(w3, w1)   // 9
        SHA1_MSG2(w3, w2) SHA1_GROUP(w2, e0, e1, 2) SHA1_MSG1(w1, w2) SHA1_XOR(w0, w2)   // 10
        SHA1_MSG2(w0, w3) SHA1_GROUP(w3, e1, e0, 2) SHA1_MSG1(w2, w3) SHA1_XOR(w1, w3)   // 11
        SHA1_MSG2(w1, w0) SHA1_GROUP(w0, e0, e1, 2) SHA1_MSG1(w3, w0) SHA1_XOR(w2, w0)   // 12
        SHA1_MSG2(w2, w1) SHA1_GROUP(w1, e1, e0, 2) SHA1_MSG1(w0, w1) SHA1_XOR(w3, w1)   // 13
        SHA1_MSG2(w3, w2) SHA1_GROUP(w2, e0, e1, 2) SHA1_MSG1(w1, w2) SHA1_XOR(w0, w2)   // 14
        SHA1_MSG2(w0, w3) SHA1_GROUP(w3, e1, e0, 3) SHA1_MSG1(w2, w3) SHA1_XOR(w1, w3)   // 15
        SHA1_MSG2(w1, w0) SHA1_GROUP(w0, e0, e1, 3) SHA1_MSG1(w3, w0) SHA1_XOR(w2, w0)   // 16
        // group 17: xor and msg2
        SHA1_MSG2(w2, w1) SHA1_GROUP(w1, e1, e0, 3) SHA1_XOR(w3, w1)
        // group 18: msg2 only
        SHA1_MSG2(w3, w2) SHA1_GROUP(w2, e0, e1, 3)
        // group 19
        SHA1_GROUP(w3, e1, e0, 3)

#undef SHA1_GROUP_FIRST
#undef SHA1_GROUP
#undef SHA1_MSG1
#undef SHA1_XOR
#undef SHA1_MSG2

        e0 = _mm_sha1nexte_epu32(e0, eSave);
        abcd = _mm_add_epi32(abcd, abcdSave);
        data += 64;
    }

    abcd = _mm_shuffle_epi32(abcd, 0x1b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// SHA-256 with sha256rnds2/sha256msg1/sha256msg2. The state is kept as the
// register pair ABEF/CDGH the instructions work on. Group i covers rounds
// 4i..4i+3 with message register w[i % 4]; the register for group i+4 is
// started (msg1) in group i+1 and finished (add of w[t-7], msg2) in group i+3.
__attribute__((target("sha,sse4.1"))) void sha256_blocks_shani(uint32_t state[8], const uint8_t* data,
                                                               std::size_t blocks) {
    alignas(16) static const uint32_t k[64] = {
        0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
        0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
        0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
        0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
        0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
        0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
        0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
        0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
    };
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 0)); // DCBA
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)); // HGFE
    tmp = _mm_shuffle_epi32(tmp, 0xb1);                // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1b);          // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xf0);       // CDGH

    while (blocks--) {
        const __m128i abefSave = state0;
        const __m128i cdghSave = state1;
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 0)), byteSwap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), byteSwap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), byteSwap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), byteSwap);
        __m128i msg;

        // Four rounds of group G with message W.
#define SHA256_ROUNDS(W, G)                                                                       \
    msg = _mm_add_epi32(W, _mm_load_si128(reinterpret_cast<const __m128i*>(k + 4 * (G))));      \
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                          \
    msg = _mm_shuffle_epi32(msg, 0x0e);                                                           \
    state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
        // Finishes NEXT (the register of the following group) from W and PREV.
#define SHA256_FINISH(NEXT, W, PREV)                                    \
    NEXT = _mm_add_epi32(NEXT, _mm_alignr_epi8(W, PREV, 4));            \
    NEXT = _mm_sha256msg2_epu32(NEXT, W);
#define SHA256_START(PREV, W) PREV = _mm_sha256msg1_epu32(PREV, W);

        SHA256_ROUNDS(w0, 0)
        SHA256_ROUNDS(w1, 1) SHA256_START(w0, w1)
        SHA256_ROUNDS(w2, 2) SHA256_START(w1, w2)
        SHA256_ROUNDS(w3, 3) SHA256_FINISH(w0, w3, w2) SHA256_START(w2, w3)
        SHA256_ROUNDS(w0, 4) SHA256_FINISH(w1, w0, w3) SHA256_START(w3, w0)
        SHA256_ROUNDS(w1, 5) SHA256_FINISH(w2, w1, w0) SHA256_START(w0, w1)
        SHA256_ROUNDS(w2, 6) SHA256_FINISH(w3, w2, w1) SHA256_START(w1, w2)
        SHA256_ROUNDS(w3, 7) SHA256_FINISH(w0, w3, w2) SHA256_START(w2, w3)
        SHA256_ROUNDS(w0, 8) SHA256_FINISH(w1, w0, w3) SHA256_START(w3, w0)
        SHA256_ROUNDS(w1, 9) SHA256_FINISH(w2, w1, w0) SHA256_START(w0, w1)
        SHA256_ROUNDS(w2, 10) SHA256_FINISH(w3, w2, w1) SHA256_START(w1, w2)
        SHA256_ROUNDS(w3, 11) SHA256_FINISH(w0, w3, w2) SHA256_START(w2, w3)
        SHA256_ROUNDS(w0, 12) SHA256_FINISH(w1, w0, w3) SHA256_START(w3, w0)
        SHA256_ROUNDS(w1, 13) SHA256_FINISH(w2, w1, w0)
        SHA256_ROUNDS(w2, 14) SHA256_FINISH(w3, w2, w1)
        SHA256_ROUNDS(w3, 15)

#undef SHA256_ROUNDS
#undef SHA256_FINISH
#undef SHA256_START

        state0 = _mm_add_epi32(state0, abefSave);
        state1 = _mm_add_epi32(state1, cdghSave);
        data += 64;
    }

    tmp = _mm_shuffle_epi32(state0, 0x1b);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xb1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xf0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 0), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

#else

bool cpu_supports_sha() { return false; }

// Never called: cpu_supports_sha() is false on this architecture.
void sha1_blocks_shani(uint32_t*, const uint8_t*, std::size_t) { std::abort(); }
void sha256_blocks_shani(uint32_t*, const uint8_t*, std::size_t) { std::abort(); }

#endif

} // namespace digests_x86

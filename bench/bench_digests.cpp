// Throughput of the engine's SHA-256, SHA-1 and MD5 against libcrypto's EVP
// digests on the same 256 MiB buffer, in the same run. Prints MiB/s of both
// and the ratio own/libcrypto; the portable SHA code is measured as well.
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/digests.h"

namespace {

// 268,435,456 bytes. The size must stay a multiple of 8, because the fill loop in main writes
// whole 8-byte words.
constexpr std::size_t kBytes = 256u << 20;
constexpr int kPasses = 3; // best of, to damp noise

double mib_per_s(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds; }

// Calls run() kPasses times and returns the shortest time. The starting value is larger than any
// real pass, so the first one replaces it.
template <typename F>
double best_seconds(F&& run) {
    double best = 1e30;
    for (int i = 0; i < kPasses; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
    }
    return best;
}

// Setting up the context and the hex conversion fall inside the timed pass, as the construction
// and getHash() do on the engine's side.
std::string evp_digest(const EVP_MD* md, const std::vector<unsigned char>& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &length);
    EVP_MD_CTX_free(ctx);
    return hex_string(out, length);
}

// Returns whether the digests agree; the speed is printed but does not affect the result. A ratio
// above 1 means the engine's code is faster: 900 against 600 MiB/s gives 1.50.
template <typename H>
bool compare(const char* name, const EVP_MD* md, const std::vector<unsigned char>& data) {
    std::string own, theirs;
    const double ownSeconds = best_seconds([&] {
        H h;
        h.add(data.data(), data.size());
        own = h.getHash();
    });
    const double evpSeconds = best_seconds([&] { theirs = evp_digest(md, data); });
    const double ownRate = mib_per_s(data.size(), ownSeconds), evpRate = mib_per_s(data.size(), evpSeconds);
    std::printf("%-8s own %8.1f MiB/s   libcrypto %8.1f MiB/s   ratio %.2f%s\n", name, ownRate, evpRate,
                ownRate / evpRate, own == theirs ? "" : "   DIGESTS DIFFER");
    return own == theirs;
}

template <typename H>
void portable_rate(const char* name, const std::vector<unsigned char>& data) {
    // The switch outlasts this call, so it is set back below; left on, later hashing would be
    // forced onto the portable code too.
    digest_dispatch::force_portable(true);
    const double seconds = best_seconds([&] {
        H h;
        h.add(data.data(), data.size());
        (void)h.getHash();
    });
    digest_dispatch::force_portable(false);
    std::printf("%-8s portable code %8.1f MiB/s\n", name, mib_per_s(data.size(), seconds));
}

} // namespace

int main() {
    std::vector<unsigned char> data(kBytes);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::size_t i = 0; i < data.size(); i += 8) {
        // An xorshift step: a state of zero would stay zero, so the seed must not be zero. Being
        // fixed, it gives the same buffer in every run.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (std::size_t j = 0; j < 8; ++j) data[i + j] = static_cast<unsigned char>(x >> (8 * j));
    }
    std::printf("256 MiB, best of %d passes; SHA instructions %s\n", kPasses,
                digest_dispatch::sha_extensions_in_use() ? "in use" : "not available");
    bool same = compare<SHA256>("SHA-256", EVP_sha256(), data);
    // compare() stands before && so that a mismatch in one digest does not skip the next.
    same = compare<SHA1>("SHA-1", EVP_sha1(), data) && same;
    same = compare<MD5>("MD5", EVP_md5(), data) && same;
    if (digest_dispatch::cpu_has_sha_extensions()) {
        portable_rate<SHA256>("SHA-256", data);
        portable_rate<SHA1>("SHA-1", data);
    }
    return same ? 0 : 1;
}

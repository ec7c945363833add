// Timing and reporting shared by the benchmarks that set one of our clients
// against a reference client in the same run: best times taken in turns, and
// the ratio printed against its target.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <type_traits>
#include <utility>

namespace bench {

using Steady = std::chrono::steady_clock;

inline double since(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// Seconds one call of `fn` takes; `fn` is given the round's number when it
// takes one.
template <typename Fn>
double time_round(Fn& fn, int round) {
    const auto start = Steady::now();
    if constexpr (std::is_invocable_v<Fn&, int>) fn(round);
    else fn();
    return since(start);
}

// The best time of `fn` over `rounds` rounds.
template <typename Fn>
double best_of(int rounds, Fn fn) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) best = std::min(best, time_round(fn, i));
    return best;
}

// The best time of each side over `rounds` rounds. The two take turns, and
// turns at going first, so a change in the machine's load meets both alike.
template <typename Ours, typename Theirs>
std::pair<double, double> best_in_turns(int rounds, Ours ours, Theirs theirs) {
    double best_ours = 1e9;
    double best_theirs = 1e9;
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) best_ours = std::min(best_ours, time_round(ours, i));
        best_theirs = std::min(best_theirs, time_round(theirs, i));
        if (i % 2 == 1) best_ours = std::min(best_ours, time_round(ours, i));
    }
    return {best_ours, best_theirs};
}

// Prints ours against the reference: for a throughput the reference's time
// over ours (higher is better), else ours over the reference's. True when
// the target is met.
inline bool report(const char* what, double ours, double reference, bool throughput, double target) {
    const double ratio = throughput ? reference / ours : ours / reference;
    const bool met = throughput ? ratio >= target : ratio <= target;
    std::printf("%-28s ours %.3f s  reference %.3f s  ratio %.2f (%s %.2f) %s\n", what, ours, reference, ratio,
                throughput ? "target at least" : "target at most", target, met ? "ok" : "MISSED");
    return met;
}

} // namespace bench

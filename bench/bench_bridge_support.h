// Shared by the bridge and web configuration benchmarks: the median of the
// repeated runs and a temporary folder for their files.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bench_support {

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A new folder under /tmp; "" when it cannot be made.
inline std::string temporary_folder(const char* prefix) {
    std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
    return ::mkdtemp(name.data()) ? name : std::string();
}

} // namespace bench_support

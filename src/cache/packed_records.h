// PackedRecords: records held back to back in byte buffers, each field that
// is not empty or 0 as a variable-length number or a length and its bytes,
// behind a mask of the fields present. A listed object of a bucket takes
// about 25 bytes where its record takes several hundred. Used to hold a
// folder listing while the backend hands it over page by page.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "connections/repo_object.h"

class PackedRecords {
public:
    // Appends the records of one page (they are left as they were).
    void add(const std::vector<RepoObject>& page);
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Hands the records over in the order added, freeing each page's bytes
    // once its records were handed; the holder is empty afterwards.
    void drain(const std::function<void(RepoObject&)>& take);

private:
    std::vector<std::string> pages_;
    size_t count_ = 0;
};

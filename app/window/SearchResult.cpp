// One hit of a bucket search.
#include "app/buckets/Bucket.h"
#include "app/connections/Drive.h"

namespace orbisk::app {

SearchResult::SearchResult(std::string path_, std::string identifier_, Date mtime_, std::uint64_t size_)
    : id(createUniqueID()), path(std::move(path_)), identifier(std::move(identifier_)), mtime(mtime_), size(size_) {}

} // namespace orbisk::app

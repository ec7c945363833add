// Helpers shared by the command server's source files (not part of its interface).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/repo_object.h"
#include "platform/oslog/oslog.h"

namespace tarnwell_detail {

// The command server's unified-log trace lines.
const orbisk::oslog::Logger& trace();

// The item record without "path", as listings and search pages carry it.
nlohmann::json listing_entry(const RepoObject& ro);
// Appends the text Tarnwell::dump(listing_entry(ro)) gives, without building
// the JSON object (a listing writes one per item).
void append_listing_entry(std::string& out, const RepoObject& ro);

// True for a name that may become one path component: not empty, not "." or
// "..", and without "/" or NUL.
bool is_plain_name(const std::string& name);

// New item identifiers for one listing: each 32 random upper-case
// hexadecimal digits (random_string(32)). The first call draws as many as
// the listing may still need (`wanted`: the records not yet handed, this
// one included), and they are handed out in ascending order. Listings come
// in path order, so the new rows then reach the tables' id indexes in order
// as well: the inserts of a large folder append to the indexes instead of
// landing on random pages, which past the database's page cache are written
// out and read back within the listing's transaction. Once those are used
// up, each call draws one more at random.
class AscendingIds {
public:
    std::string next(size_t wanted);

private:
    bool drawn_ = false;
    size_t next_ = 0;
    std::vector<std::array<uint64_t, 2>> keys_;
};

} // namespace tarnwell_detail

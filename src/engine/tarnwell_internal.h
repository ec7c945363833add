// Helpers shared by the command server's source files (not part of its interface).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "connections/repo_object.h"
#include "platform/oslog/oslog.h"

namespace tarnwell_detail {

// The command server's unified-log trace lines.
const orbisk::oslog::Logger& trace();

// The item record without "path", as listings and search pages carry it.
nlohmann::json listing_entry(const RepoObject& ro);

// True for a name that may become one path component: not empty, not "." or
// "..", and without "/" or NUL.
bool is_plain_name(const std::string& name);

} // namespace tarnwell_detail

// Reading the JSON replies of the cloud backends (Dropbox, OneDrive, Google
// Drive): a reply that is not JSON reads as an empty object, a member that
// is missing or of another type reads as "", and records without a time
// take the clock's present.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock/clock.h"

namespace cloud_reply {

inline nlohmann::json parse(const std::string& body) {
    nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    return reply.is_discarded() ? nlohmann::json::object() : reply;
}

inline std::string text_of(const nlohmann::json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
    return object[key].get<std::string>();
}

inline int32_t now_seconds() {
    return static_cast<int32_t>(std::chrono::system_clock::to_time_t(orbisk::clock().wall_now()));
}

} // namespace cloud_reply

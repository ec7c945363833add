// The engine-to-application bridge's message path.
#include "ruredevi.h"

#include <array>
#include <iostream>

// Carries one engine message outward: tell_ui joins drive id and text, echoes a redacted form,
// then passes the full text to the registered callback, if there is one.
std::atomic<TellUICallback> tellUICallback{nullptr};
std::atomic<Ruredevi*> ruredevi{nullptr};

std::string Ruredevi::redacted_for_log(const std::string& message) {
    static const std::array<const char*, 2> secret_keys = {
        "KESTRUNE_UPDATE_REFRESH_TOKEN:",
        "KESTRUNE_UPDATE_ACCESS_TOKEN:",
    };
    for (const char* key : secret_keys) {
        const std::string prefix(key);
        if (message.compare(0, prefix.size(), prefix) == 0) return prefix + "<redacted>";
    }
    return message;
}

std::string Ruredevi::tell_ui(std::string driveId, std::string message) {
    const std::string text = driveId + ":" + message;
    // Held across echo and callback, so messages from several threads stay whole and reach both in
    // one order.
    std::lock_guard<std::mutex> lock(mutex_);
    std::cout << driveId << ":" << redacted_for_log(message) << std::endl;
    if (TellUICallback callback = tellUICallback.load()) callback(text.c_str(), static_cast<unsigned long>(text.size()));
    return "";
}

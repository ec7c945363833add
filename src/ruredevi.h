// The engine-to-application bridge: every message of an engine to the
// application passes through tell_ui, which echoes it to standard output and
// hands it to the callback the application registered.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

// The application's callback: the text "<drive id>:<message>" and its length.
// The text is valid only during the call.
typedef void (*TellUICallback)(const char* text, unsigned long length);

// Registered by the application through setPromptCallback.
extern std::atomic<TellUICallback> tellUICallback;

class Ruredevi {
public:
    Ruredevi() = default;
    // Sends driveId + ":" + message to the application; returns "".
    std::string tell_ui(std::string driveId, std::string message);

    // The text echoed to standard output: the values of messages that carry a
    // token or a password are replaced, so secrets never reach the log.
    static std::string redacted_for_log(const std::string& message);

private:
    std::mutex mutex_;
};

// The process-wide bridge; null until the first drive starts.
extern std::atomic<Ruredevi*> ruredevi;

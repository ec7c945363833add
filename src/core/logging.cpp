// Logger configuration of the engine and the logging library's storage.
#include "core/logging.h"

#include <mutex>

INITIALIZE_EASYLOGGINGPP

namespace kvlog {

void configure_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The parser drops the backslash before each double quote, so every
        // line is { "time": "...", "logger": "...", "message": "..." }; at the
        // debug level the message stands bare, which lets "json" write objects.
        const char* text =
            "*GLOBAL:\n"
            "TO_STANDARD_OUTPUT = true\n"
            "TO_FILE = false\n"
            "FORMAT = { \"time\\\": \\\"%datetime\\\", \\\"logger\\\": \\\"%logger\\\", \\\"message\\\": \\\"%msg\\\"}\n"
            "\n"
            "*DEBUG:\n"
            "ENABLED = true\n"
            "FORMAT = { \"time\\\": \\\"%datetime\\\", \\\"logger\\\": \\\"%logger\\\", \\\"message\\\": %msg }\n";
        el::Configurations conf;
        conf.setToDefault();
        conf.parseFromText(text);
        el::Loggers::getLogger("http");
        el::Loggers::getLogger("info");
        el::Loggers::getLogger("json");
        el::Loggers::reconfigureAllLoggers(conf);
    });
}

} // namespace kvlog

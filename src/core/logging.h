// The engine's logging: one configuration per process with the loggers
// "http", "info" and "json", each line a JSON-like object on standard output.
#pragma once

#include <easylogging++.h>

// Writes one info line on the named engine logger: KVLOG("http") << "text";
#define KVLOG(name) CLOG(INFO, name)

namespace kvlog {
// Configures the loggers once per process; later calls do nothing.
void configure_logging();
} // namespace kvlog

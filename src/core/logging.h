// The engine's logging: one configuration per process with the loggers
// "http", "info" and "json", each line a JSON-like object on standard output,
// or, when the program chose so, on standard error or in a log file.
#pragma once

#include <easylogging++.h>

// Writes one info line on the named engine logger: KVLOG("http") << "text";
#define KVLOG(name) CLOG(INFO, name)

#include <string>

// The next number of the JSON log lines, from 0, safe from any thread.
int next_log_id();

namespace kvlog {
// Configures the loggers once per process; later calls do nothing.
void configure_logging();

// Sends every later log line to standard error instead of standard output.
void send_logs_to_standard_error();

// Appends every later log line to the file at `path` (made with mode 0600;
// one that grew past a few megabytes is kept as `path`.1 and begun anew).
// False, with the lines going nowhere, when the file cannot be opened.
bool send_logs_to_file(const std::string& path);
} // namespace kvlog

// The command server's entry as the engine entry calls it: one drive's server
// over its cache database and backend, serving until the stop flag leaves 0.
#pragma once

#include <atomic>
#include <map>
#include <string>

class Connection;
class FilesDB;

// Serves the drive's command port until *quit is no longer 0, checking it every
// 200 ms through the process clock, then closes the port and returns 0. The
// engine entry sets the flag to 2 afterwards.
int run_command_server(FilesDB* files_db, Connection* connection, const std::map<std::string, std::string>& options,
                       std::atomic<int>* quit);

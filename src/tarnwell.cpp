// Stand-in for the command server: it opens no port and serves no command, and
// only waits for the drive's stop flag. The real command server takes this
// file's place and keeps the entry declared in tarnwell.h.
#include "tarnwell.h"

#include <chrono>

#include "logging.h"
#include "platform/clock/clock.h"

int run_command_server(FilesDB* files_db, Connection* connection, const std::map<std::string, std::string>& options,
                       std::atomic<int>* quit) {
    (void)files_db;
    (void)connection;
    (void)options;
    KVLOG("http") << "Tarnwell waiting to join";
    while (quit && quit->load() == 0) orbisk::clock().sleep_for(std::chrono::milliseconds(200));
    return 0;
}

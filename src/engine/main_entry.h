// The engine entry real_main: one storage-engine instance. It reads its
// arguments, configures logging once per process, finds the drive's record in
// the connections file, turns it into the engine's option maps, builds the
// engine object and, in the application's mode ("tarnwell"), serves the
// drive's command server until the stop flag leaves 0.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <cxxopts.hpp>
#include <nlohmann/json.hpp>

// Process-wide flags of the engine entry.
extern std::atomic<int> kvfs_tarnwell; // 1 while engines run in the application's mode
extern std::atomic<int> kvfs_server;   // server mode; nothing sets it
extern std::atomic<int> kvfs_node;     // node mode; nothing sets it
extern std::atomic<bool> clean_exit;   // set when the mounted path has been prepared

// The engine entry. The stop flag: 0 running, 1 stop requested, 2 finished
// (written here once the command server has returned). Returns 0 after the
// command server returned, after a one-shot command, and when the drive was
// not found in the application's mode; 1 when the drive cannot run or the
// arguments cannot be used. Never ends the process.
int real_main(int argc, char** argv, std::atomic<int>* quit);

std::string platform();
void on_sigabrt(int);

namespace kvfs_entry {

inline constexpr const char* kProgramName = "Kestrune";
extern const char kVersion[];  // the project's version

using OptionMap = std::map<std::string, std::string>;

// The command-line option table (unrecognised options allowed: the entry
// names them itself).
cxxopts::Options make_option_table();
// The usage: what each command does, in a user's words, with the program
// named as it was called.
std::string help_text(const std::string& program = "kvfs");
// The program's name as called: the last component of argv[0].
std::string program_name(const char* argv0);

// The options of an argument vector that the option table does not know
// ("-NSDocumentRevisionsDebugMode" is ignored), in order.
std::vector<std::string> unknown_options(const cxxopts::ParseResult& parsed);

// The --list table: one line per record with its name, id and type, the
// columns as wide as their longest entry.
std::string list_text(const nlohmann::json& records);

// The connections file as a JSON array. No file at all is an empty list
// (nothing is configured yet); a file that cannot be read, or whose content is
// not a JSON array, is an empty list and sets *error.
nlohmann::json read_connections_file(const std::string& path, std::string* error = nullptr);

// The record whose "name" or "id" equals the drive argument; with several
// matches the last one; null when none matches.
const nlohmann::json* find_record(const nlohmann::json& records, const std::string& drive);

// Copies the record into the engine object's map and the entry's working copy.
// Returns "" or, for a record that cannot be used (a required key missing, a
// value that is not text), the reason; the maps are then left unchanged.
std::string record_to_options(const nlohmann::json& record, const std::string& favorites_file, bool sync,
                              OptionMap& engine, OptionMap& working);

// The mount path outside the application's mode: the drive's folder under the
// cloud-storage folder, or the same followed by " 1" ... " 19" when taken
// (" 20" untried when all are). An empty folder of a candidate's name is removed.
std::string choose_mount_path(const std::string& base);

// An argument as it may be echoed: the value of a key=value argument whose key
// names a secret is replaced.
std::string printable_argument(const std::string& argument);

} // namespace kvfs_entry

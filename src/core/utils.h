// The engine's small shared functions: random names and jitter, keychain
// access, path and text helpers, URI quoting, ISO 8601 times, daemonisation
// and folder creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Random values from one process-wide generator, safe from any thread.
std::string random_string(std::size_t n); // n characters of "0123456789ABCDEF"
int random_int(int n);                    // uniform in [0, n]

// Keychain generic passwords (service, account). 0 on success, -2 when no item
// matches, -1 on any other failure. UpdatePassword never creates an item.
int GetPassword(const std::string& service, const std::string& account, std::string* password);
int UpdatePassword(const std::string& service, const std::string& account, const std::string& password);

std::string ReplaceString(std::string text, const std::string& from, const std::string& to);
std::string quote_uri(std::string text);   // percent-encodes all but unreserved bytes; keeps "/"
std::string unquote_uri(std::string text); // decodes percent escapes
bool isTempID(std::string id);             // carries the "__vqtemp__" marker of local-only items
std::string basename_from_path(std::string path);
std::string dirname_from_path(std::string path);
std::string container_from_path(std::string path); // first path component (the bucket)

std::string trim_copy(std::string text);
void trim(std::string& text);
void ltrim(std::string& text);
void rtrim(std::string& text);

std::string iso8601_time_t(long t);                 // 1970-01-01T00:00:00.00Z
std::string iso8601_time_t_no_milliseconds(long t); // 1970-01-01T00:00:00Z
int64_t parseIso8601Time(const char* text);         // seconds since the epoch, offsets applied
int time_offset();

// Detaches the process (command-line modes only); exits on failure.
void kv_daemon();
int mkdir(const char* path);   // one folder, mode 0755
void mkdir_p(const char* path); // a folder and its missing parents, mode 0700, any length
void log_debug(std::string text);

// The marker of temporary (local-only) identifiers.
inline constexpr const char* kTempIdMarker = "__vqtemp__";

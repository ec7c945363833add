// The catalogue of the messages the engine addresses to the application: the
// keys, their fixed values, and the helpers that build and split a message
// line. Every layer that reports a status builds its lines from here.
#pragma once

#include <string>

// The keys of the engine-to-application messages and their fixed values. A
// message line is "<drive id>:<key>" or "<drive id>:<key>:<value>"; the value
// is free text and may itself hold ":".
namespace kestrune {
inline constexpr const char* kGetUsername = "KESTRUNE_GET_USERNAME";
inline constexpr const char* kGetServer = "KESTRUNE_GET_SERVER";
inline constexpr const char* kAuthPassword = "KESTRUNE_AUTH_PASSWORD";
inline constexpr const char* kOAuth = "KESTRUNE_OAUTH";
inline constexpr const char* kProxyCredentials = "KESTRUNE_PROXY_CREDENTIALS";
inline constexpr const char* kUpdateRefreshToken = "KESTRUNE_UPDATE_REFRESH_TOKEN";
inline constexpr const char* kUpdateAccessToken = "KESTRUNE_UPDATE_ACCESS_TOKEN";
inline constexpr const char* kUpdateApiEndpoint = "KESTRUNE_UPDATE_API_ENDPOINT";
inline constexpr const char* kConnectOAuthFailure = "KESTRUNE_CONNECT_OAUTHFAILURE";
inline constexpr const char* kConnectFailure = "KESTRUNE_CONNECT_FAILURE";
inline constexpr const char* kConnectProgress = "KESTRUNE_CONNECT_PROGRESS";
inline constexpr const char* kTemporaryCredentials = "KESTRUNE_TEMPORARY_CREDENTIALS";
inline constexpr const char* kAuthPrivateKey = "KESTRUNE_AUTH_PRIVATEKEY";
inline constexpr const char* kPrompt = "KESTRUNE_PROMPT";
inline constexpr const char* kPromptPassword = "KESTRUNE_PROMPT_PASSWORD";
inline constexpr const char* kStartKvShell = "KESTRUNE_START_KVSHELL";
inline constexpr const char* kClaimMountpoint = "KESTRUNE_CLAIM_MOUNTPOINT";
inline constexpr const char* kDataCache = "KESTRUNE_DATACACHE";
inline constexpr const char* kMakeBucket = "KESTRUNE_MAKE_BUCKET";
inline constexpr const char* kBackgroundMessage = "KESTRUNE_BACKGROUND_MESSAGE";
inline constexpr const char* kActive = "KESTRUNE_ACTIVE";
inline constexpr const char* kStatus = "KESTRUNE_STATUS";
inline constexpr const char* kInactive = "KESTRUNE_INACTIVE";

// Fixed values.
inline constexpr const char* kDriveConnected = "drive_connected";
inline constexpr const char* kInvalidCredentials = "Invalid credentials";
inline constexpr const char* kNoTls = "This server doesn't support TLS/SSL connections";
inline constexpr const char* kNoHandshake = "SFTP server wouldn't handshake";
inline constexpr const char* kIncorrectKeyPassword = "Incorrect SSH Key Password for "; // + host
inline constexpr const char* kCouldNotAuthenticate = "Could not authenticate to ";     // + host
inline constexpr const char* kUpToDate = "Up to date";
inline constexpr const char* kLockedSuffix = " - locked";
// The key-passphrase request: "<drive id>:key_passphrase:<key file path>".
inline constexpr const char* kKeyPassphrase = "key_passphrase";

// A name as it may stand in a message line: a backslash and the control
// characters (a line break among them) written as escapes ("\\", "\n",
// "\xNN"), so that one message stays one line.
std::string line_safe(const std::string& name);

// The status that names an answer of the store that contradicts itself,
// for the item at `path`: "Cannot read <path> from <server>: <why>".
std::string malformed_answer_status(const std::string& path, const std::string& server, const std::string& why);

// "<key>" or "<key>:<value>".
std::string message(const std::string& key);
std::string message(const std::string& key, const std::string& value);

// One message line split at its first two ":" only.
struct MessageLine {
    std::string drive_id;
    std::string key;
    std::string value;
    bool has_value = false;
};
MessageLine parse_line(const std::string& line);
} // namespace kestrune

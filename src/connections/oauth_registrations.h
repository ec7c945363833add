// The application's registrations with OAuth providers: settings kept
// outside the program, in a JSON object keyed by connection type ("gdrive",
// "dropbox", "onedrive", "onedrivebusiness", "sharepoint", "box"), each
// {"clientID", "clientSecret"}. The file is $ORBISK_OAUTH_REGISTRATIONS, else
// $XDG_CONFIG_HOME/orbisk/oauth-registrations.json (~/.config by default).
// The sign-in and the backends that refresh its tokens read the same file.
#pragma once

#include <map>
#include <optional>
#include <string>

struct OAuthClientRegistration {
    std::string client_id, client_secret;
};

std::string oauth_registrations_path();
// A missing file gives none; a file that is no JSON object gives none and
// the reason in *error.
std::map<std::string, OAuthClientRegistration> load_oauth_registrations(const std::string& path,
                                                                        std::string* error = nullptr);
// The registration of one connection type in the file, if any.
std::optional<OAuthClientRegistration> oauth_registration(const std::string& type);

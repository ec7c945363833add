// Reads the OAuth registrations file.
#include "connections/oauth_registrations.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

// Finds the registrations file, reads its JSON object into a map by connection type, and looks up
// one type in it. oauth_registration runs the whole path on each call, so an edited file counts
// from the next lookup on. With none of the three variables set the path is empty, which the
// loader treats like a missing file.
std::string oauth_registrations_path() {
    if (const char* named = std::getenv("ORBISK_OAUTH_REGISTRATIONS"); named && *named) return named;
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) config = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) config = std::string(home) + "/.config";
    else return {};
    return config + "/orbisk/oauth-registrations.json";
}

std::map<std::string, OAuthClientRegistration> load_oauth_registrations(const std::string& path, std::string* error) {
    std::map<std::string, OAuthClientRegistration> out;
    std::ifstream in(path);
    if (path.empty() || !in) return out;
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions: broken JSON gives a discarded value, which the object test below
    // turns away.
    const nlohmann::json root = nlohmann::json::parse(text.str(), nullptr, false);
    if (!root.is_object()) {
        if (error) *error = "the OAuth registrations file is not a JSON object";
        return out;
    }
    auto member = [](const nlohmann::json& object, const char* name) {
        auto it = object.find(name);
        // A missing or non-string member reads as "".
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& [type, entry] : root.items())
        if (entry.is_object()) out[type] = {member(entry, "clientID"), member(entry, "clientSecret")};
    return out;
}

std::optional<OAuthClientRegistration> oauth_registration(const std::string& type) {
    const auto all = load_oauth_registrations(oauth_registrations_path());
    auto found = all.find(type);
    // An entry without a client id counts as no registration, so the caller keeps its built-in
    // one.
    if (found == all.end() || found->second.client_id.empty()) return std::nullopt;
    return found->second;
}

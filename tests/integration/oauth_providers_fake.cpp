// The fake OAuth providers as a program of its own, for tests that drive a
// real browser and the real application: TLS on 127.0.0.1 (any free port)
// with the throw-away CA, answering for the providers' host names.
//
//   oauth_providers_fake --info FILE --registrations FILE [--sites N]
//
// writes "port=", "ca-file=" lines to the info file and the registrations
// (the settings file the application reads) once it listens, then serves
// until its standard input closes.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_auth_servers.h"

int main(int argc, char** argv) {
    std::string info, registrations;
    int sites = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--info") == 0) info = argv[i + 1];
        else if (std::strcmp(argv[i], "--registrations") == 0) registrations = argv[i + 1];
        else if (std::strcmp(argv[i], "--sites") == 0) sites = std::atoi(argv[i + 1]);
    }
    if (info.empty() || registrations.empty()) {
        std::fprintf(stderr, "usage: %s --info FILE --registrations FILE [--sites N]\n", argv[0]);
        return 2;
    }
    orbisk_test::FakeOAuthProviders fake;
    for (int i = 0; i < sites; ++i)
        fake.sites.push_back({"site-" + std::to_string(i), "s" + std::to_string(i), "Site " + std::to_string(i),
                              "https://contoso.sharepoint.com/sites/s" + std::to_string(i)});
    nlohmann::json clients = nlohmann::json::object();
    for (const auto& [kind, client] : fake.clients())
        clients[kind] = {{"clientID", client.id}, {"clientSecret", client.secret}};
    std::ofstream(registrations) << clients.dump(2) << "\n";
    {
        std::ofstream out(info + ".part");
        out << "port=" << fake.server.port() << "\nca-file=" << fake.ca_file() << "\n";
    }
    std::rename((info + ".part").c_str(), info.c_str());
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "refused") {
            for (const auto& why : fake.refused()) std::cout << why << "\n";
            std::cout << "." << std::endl;
        }
    }
    return 0;
}

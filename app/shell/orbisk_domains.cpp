// orbisk-domains: the registered File Provider domains from the command
// line, through the domain manager (its registry and its hosts).
//   orbisk-domains list         one "<identifier>\t<display name>" a line
//   orbisk-domains remove-all   stops every host (unmounting its folder)
//                               and forgets every domain
// Exit status 0 on success, 1 when the manager reports an error, 2 on a
// usage error.
#include <cstdio>
#include <cstring>

#include "platform/fileprovider/domain_manager.h"

int main(int argc, char** argv) {
    namespace fp = orbisk::fileprovider;
    if (argc != 2 || (std::strcmp(argv[1], "list") != 0 && std::strcmp(argv[1], "remove-all") != 0)) {
        std::fprintf(stderr, "usage: orbisk-domains list | remove-all\n");
        return 2;
    }
    fp::DomainManager manager;
    if (std::strcmp(argv[1], "list") == 0) {
        for (const auto& d : manager.domains()) std::printf("%s\t%s\n", d.identifier.c_str(), d.displayName.c_str());
        return 0;
    }
    const auto count = manager.domains().size();
    if (auto err = manager.removeAllDomains()) {
        std::fprintf(stderr, "orbisk-domains: %s\n", err->message.c_str());
        return 1;
    }
    std::printf("removed %zu domain%s\n", count, count == 1 ? "" : "s");
    return 0;
}

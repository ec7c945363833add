// orbisk-fileprovider --domain <identifier> --mount <folder>: the File
// Provider extension of one domain in a process of its own, mounted with
// FUSE at the folder, talking to the drive's engine through KvMessages.
#include "fileprovider/KestruneFileProvider.h"
#include "platform/fileprovider/host_program.h"

int main(int argc, char** argv) {
    namespace fp = orbisk::fileprovider;
    return fp::hostMain(argc, argv, [](const fp::Domain& domain, std::shared_ptr<fp::Manager> manager) {
        auto client = orbisk::kestrune::sharedKvMessagesClient();
        if (!client) return std::shared_ptr<fp::ReplicatedExtension>();
        return std::shared_ptr<fp::ReplicatedExtension>(
            orbisk::kestrune::KestruneFileProvider::create(domain, client, manager));
    });
}

// orbisk-fileprovider --domain <identifier> --mount <folder>: the File
// Provider extension of one domain in a process of its own, mounted with
// FUSE at the folder, talking to the drive's engine through KvMessages.
//
// No application is started from here, so once the engine's port has gone
// away a request fails at once (the mount answers EIO) and the next request
// looks the port up again; a stop signal ends every wait of the client.
#include "app/messaging/KvMessages.h"
#include "fileprovider/KestruneFileProvider.h"
#include "platform/fileprovider/host_program.h"

int main(int argc, char** argv) {
    namespace fp = orbisk::fileprovider;
    KvMessages::sharedInstance().setWaitAfterPortLoss(false);
    return fp::hostMain(
        argc, argv,
        [](const fp::Domain& domain, std::shared_ptr<fp::Manager> manager) {
            auto client = orbisk::kestrune::sharedKvMessagesClient();
            if (!client) return std::shared_ptr<fp::ReplicatedExtension>();
            return std::shared_ptr<fp::ReplicatedExtension>(
                orbisk::kestrune::KestruneFileProvider::create(domain, client, manager));
        },
        [] { KvMessages::sharedInstance().setLookupWaitsCancelled(true); });
}

// A host program over the fake extension, for the domain manager's tests:
// the same body as orbisk-fileprovider, with a bucket holding one file.
#include "platform/fileprovider/host_program.h"
#include "tests/integration/fileprovider_fake.h"

int main(int argc, char** argv) {
    namespace fp = orbisk::fileprovider;
    return fp::hostMain(argc, argv, [](const fp::Domain&, std::shared_ptr<fp::Manager> manager) {
        auto temp = std::get<std::filesystem::path>(manager->temporaryDirectory());
        auto fake = std::make_shared<orbisk_test::FakeExtension>(temp);
        auto bucket = fake->add(fp::kRootContainerItemIdentifier, "bucket", true);
        fake->add(bucket, "hello.txt", false, "hello from the peer\n");
        return std::shared_ptr<fp::ReplicatedExtension>(fake);
    });
}

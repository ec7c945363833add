// The apply of a bucket's pending change: one setter command per pending
// member, in a fixed order, with the values the bucket holds when the
// deferred block runs. Answers are handed on unread, each naming the member
// it answers; deciding what they mean is the caller's.
#include <algorithm>

#include "app/buckets/Bucket.h"
#include "platform/dispatch/dispatch.h"

namespace orbisk::app {

namespace {

constexpr auto kDeferral = std::chrono::milliseconds(10);

struct Setter {
    BucketChanges member;
    const char* command;
    nlohmann::json (*values)(const Bucket& b);
};

// The order in which pending members are sent. Storage class and logging
// have no command and send nothing.
const Setter kSetters[] = {
    {BucketChanges::versioning, "setBucketVersioning",
     [](const Bucket& b) { return nlohmann::json{{"enable", *b.versioningEnabled == VersioningType::enabled}}; }},
    {BucketChanges::encryption, "setBucketEncryption",
     [](const Bucket& b) {
         const std::string type =
             *b.encryptionEnabled == EncryptionType::none ? std::string("NONE") : rawValue(*b.encryptionEnabled);
         return nlohmann::json{{"encryptionType", type}, {"encryptionKeyID", b.encryptionKeyID}};
     }},
    {BucketChanges::acceleration, "setBucketAcceleration",
     [](const Bucket& b) { return nlohmann::json{{"enable", *b.accelerationEnabled == AccelerationType::enabled}}; }},
    {BucketChanges::policy, "setBucketPolicy", [](const Bucket& b) { return nlohmann::json{{"policy", *b.bucketPolicy}}; }},
    {BucketChanges::lifecycle, "setBucketLifecycle",
     [](const Bucket& b) { return nlohmann::json{{"lifecycle", *b.lifecycle}}; }},
    {BucketChanges::replication, "setBucketReplication",
     [](const Bucket& b) { return nlohmann::json{{"replication", *b.replication}}; }},
    {BucketChanges::cors, "setBucketCORS", [](const Bucket& b) { return nlohmann::json{{"cors", *b.cors}}; }},
};

} // namespace

bool sameSetting(const Bucket& a, const Bucket& b, BucketChanges member) {
    switch (member) {
    case BucketChanges::versioning: return *a.versioningEnabled == *b.versioningEnabled;
    case BucketChanges::encryption: return *a.encryptionEnabled == *b.encryptionEnabled;
    case BucketChanges::acceleration: return *a.accelerationEnabled == *b.accelerationEnabled;
    case BucketChanges::policy: return *a.bucketPolicy == *b.bucketPolicy;
    case BucketChanges::lifecycle: return *a.lifecycle == *b.lifecycle;
    case BucketChanges::replication: return *a.replication == *b.replication;
    case BucketChanges::cors: return *a.cors == *b.cors;
    case BucketChanges::storageClass: case BucketChanges::logging: return false;
    }
    return false;
}

void copySetting(Bucket& to, const Bucket& from, BucketChanges member) {
    switch (member) {
    case BucketChanges::versioning: to.versioningEnabled = *from.versioningEnabled; return;
    case BucketChanges::encryption:
        to.encryptionEnabled = *from.encryptionEnabled;
        to.encryptionKeyID = from.encryptionKeyID;
        return;
    case BucketChanges::acceleration: to.accelerationEnabled = *from.accelerationEnabled; return;
    case BucketChanges::policy: to.bucketPolicy = *from.bucketPolicy; return;
    case BucketChanges::lifecycle: to.lifecycle = *from.lifecycle; return;
    case BucketChanges::replication: to.replication = *from.replication; return;
    case BucketChanges::cors: to.cors = *from.cors; return;
    case BucketChanges::storageClass: case BucketChanges::logging: return;
    }
}

void Bucket::applyChanges(ApplyCompletion completion) {
    dispatch::main_queue().after(kDeferral, [keep = shared_from_this(), completion = std::move(completion)] {
        for (const Setter& setter : kSetters) {
            const auto& pending = keep->bucketChanges;  // read afresh for each member
            if (std::find(pending.begin(), pending.end(), setter.member) == pending.end()) continue;
            // The bare name: the engine takes the bucket from either form.
            const BucketCommand command{setter.command, keep->name, setter.values(*keep)};
            sendBucketCommand(command, keep->bucketDomain,
                              [completion, member = setter.member](const std::string& text, const KvMessages::Error& error) {
                                  dispatch::main_queue().after(kDeferral, [completion, member, text, error] {
                                      if (completion) completion(text, error, member);
                                  });
                              });
        }
    });
}

} // namespace orbisk::app

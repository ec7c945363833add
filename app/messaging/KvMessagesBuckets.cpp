// KvMessages: the bucket requests (access control, the bucket list and each
// bucket setting's read and write), one answer each.
#include "app/messaging/KvMessages.h"

#include "app/messaging/KvMessagesParts.h"

// Each method here turns its arguments into a JSON object with a "command" key and hands it over
// with the drive's domain, the completion and a choice of Delivery. Bucket identifiers pass
// through mapRoot on the way into the body. The reads use Delivery::main and the writes
// Delivery::direct, except setBucketEncryption, which uses main. getBuckets goes its own way: it
// builds the Impl::Request by hand, tries the port table first, and otherwise looks for the port a
// few times on a global queue before it fails the request.
void KvMessages::getACL(const std::string& identifier, const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain, (nlohmann::json{{"command", "getACL"}, {"identifier", mapRoot(identifier)}}),
                  completion, Delivery::main);
}

// Both return paths give std::nullopt, so a caller learns of a failure only through the
// completion. With a usable cached port the request goes out on the calling thread; without one
// the search for a port moves to a global queue, so its pauses do not hold the caller.
KvMessages::Error KvMessages::getBuckets(const std::string& domain, TextCompletion completion) {
    // Shared because the request outlives this call: the queue block holds it while it looks for a
    // port, and sendNow stores it in the slot for as long as an answer is due.
    auto req = std::make_shared<Impl::Request>();
    req->domain = domain;
    // nlohmann reads a braced list as an object only if each element is a pair that starts with a
    // string; any other element would turn the whole body into an array.
    req->body = {{"command", "getBuckets"}};
    req->slot = mainSlot(completion);
    req->fail = textFail(completion);
    // deliverFail reads this flag: with it the error reaches the completion on the main queue,
    // without it on the background global queue.
    req->mainDelivery = true;
    auto send = [this, req](const RemotePortPtr& server) {
        // sendNow registers the slot before it sends, so even a very quick answer finds its id. It
        // also completes the request with an error when the send fails, so there is no result to
        // check here.
        if (auto payload = serialise(req->body)) impl_->sendNow(req, server, *payload);
    };
    // Null also stands for an entry whose port has become invalid: cachedPort drops it and marks
    // the drive as lost, and the request then takes the slower path below.
    if (auto cached = impl_->cachedPort(domain)) {
        send(cached);
        return std::nullopt;
    }
    dispatch::global_queue(dispatch::Priority::default_).async([this, domain, send, req] {
        // The pause follows every failed attempt, the last one included: five attempts with 1000
        // ms each add 5 seconds of pauses before the error is delivered.
        for (int attempt = 0; attempt < kGetBucketsAttempts; ++attempt) {
            if (auto server = port(domain)) {
                send(server);
                // Leaving by return keeps the request to one send and skips the failure below,
                // which a break would reach.
                return;
            }
            // A process that is stopping asks no more: its exit waits for this
            // block, which would otherwise pause through every attempt.
            if (impl_->lookupWaitsCancelled()) break;
            orbisk::clock().sleep_for(kGetBucketsPause);
        }
        messageLogger()("getBuckets no port %{public}s", domain);
        // Reached after the last attempt and after a cancelled wait alike, so the completion still
        // gets its error when the process is stopping.
        Impl::deliverFail(req, noPortError());
    });
    return std::nullopt;
}

void KvMessages::getBucketPolicy(const std::string& identifier, const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "getBucketPolicy"}, {"identifier", mapRoot(identifier)}}), completion,
                  Delivery::main);
}

// The policy travels as a JSON string, not as nested JSON: a policy of {"a":1} becomes "{\"a\":1}"
// in the payload. The replication, cors and lifecycle texts of the setters below are embedded in
// the same way.
void KvMessages::setBucketPolicy(const std::string& identifier, const std::string& policy, const std::string& domain,
                                 TextCompletion completion) {
    simpleRequest(
        *this, *impl_, domain,
        (nlohmann::json{{"command", "setBucketPolicy"}, {"identifier", mapRoot(identifier)}, {"policy", policy}}),
        completion, Delivery::direct);
}

void KvMessages::getBucketReplication(const std::string& identifier, const std::string& domain,
                                      TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "getBucketReplication"}, {"identifier", mapRoot(identifier)}}),
                  completion, Delivery::main);
}

void KvMessages::setBucketReplication(const std::string& identifier, const std::string& replication,
                                      const std::string& domain, TextCompletion completion) {
    simpleRequest(
        *this, *impl_, domain,
        (nlohmann::json{
            {"command", "setBucketReplication"}, {"identifier", mapRoot(identifier)}, {"replication", replication}}),
        completion, Delivery::direct);
}

void KvMessages::getBucketCORS(const std::string& identifier, const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "getBucketCORS"}, {"identifier", mapRoot(identifier)}}), completion,
                  Delivery::main);
}

void KvMessages::setBucketCORS(const std::string& identifier, const std::string& cors, const std::string& domain,
                               TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "setBucketCORS"}, {"identifier", mapRoot(identifier)}, {"cors", cors}}),
                  completion, Delivery::direct);
}

void KvMessages::getBucketLifecycle(const std::string& identifier, const std::string& domain,
                                    TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "getBucketLifecycle"}, {"identifier", mapRoot(identifier)}}), completion,
                  Delivery::main);
}

void KvMessages::setBucketLifecycle(const std::string& identifier, const std::string& lifecycle,
                                    const std::string& domain, TextCompletion completion) {
    simpleRequest(
        *this, *impl_, domain,
        (nlohmann::json{
            {"command", "setBucketLifecycle"}, {"identifier", mapRoot(identifier)}, {"lifecycle", lifecycle}}),
        completion, Delivery::direct);
}

void KvMessages::getBucketVersioning(const std::string& identifier, const std::string& domain,
                                     TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "getBucketVersioning"}, {"identifier", mapRoot(identifier)}}), completion,
                  Delivery::main);
}

void KvMessages::getBucketAcceleration(const std::string& identifier, const std::string& domain,
                                       TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "getBucketAcceleration"}, {"identifier", mapRoot(identifier)}}),
                  completion, Delivery::main);
}

// A bool goes into the body as a JSON true or false, unlike the "true" and "false" strings of
// deleteItem.
void KvMessages::setBucketAcceleration(const std::string& identifier, bool enable, const std::string& domain,
                                       TextCompletion completion) {
    simpleRequest(
        *this, *impl_, domain,
        (nlohmann::json{{"command", "setBucketAcceleration"}, {"identifier", mapRoot(identifier)}, {"enable", enable}}),
        completion, Delivery::direct);
}

void KvMessages::getBucketEncryption(const std::string& identifier, const std::string& domain,
                                     TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "getBucketEncryption"}, {"identifier", mapRoot(identifier)}}), completion,
                  Delivery::main);
}

// Both encryption keys are in the body whatever their values, so an encryptionKeyID that is empty
// arrives as an empty string and not as an absent key.
void KvMessages::setBucketEncryption(const std::string& identifier, const std::string& encryptionType,
                                     const std::string& encryptionKeyID, const std::string& domain,
                                     TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "setBucketEncryption"},
                                  {"identifier", mapRoot(identifier)},
                                  {"encryptionType", encryptionType},
                                  {"encryptionKeyID", encryptionKeyID}}),
                  completion, Delivery::main);
}

void KvMessages::getBucketLogging(const std::string& identifier, const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "getBucketLogging"}, {"identifier", mapRoot(identifier)}}), completion,
                  Delivery::main);
}

// The name goes into the body as given, without mapRoot.
void KvMessages::createBucket(const std::string& name, const std::string& region, const std::string& domain,
                              TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "createBucket"}, {"name", name}, {"region", region}}), completion,
                  Delivery::direct);
}

void KvMessages::setBucketVersioning(const std::string& identifier, bool enable, const std::string& domain,
                                     TextCompletion completion) {
    simpleRequest(
        *this, *impl_, domain,
        (nlohmann::json{{"command", "setBucketVersioning"}, {"identifier", mapRoot(identifier)}, {"enable", enable}}),
        completion, Delivery::direct);
}

// KvMessages: the object, key and service requests (signed URLs, metadata,
// restore, encryption, storage class, access control, KMS lists, shutdown and
// status), one answer each.
#include "app/messaging/KvMessages.h"

#include "app/messaging/KvMessagesParts.h"

// Each method packs its arguments into a JSON body with a "command" key and leaves the lookup, the
// send and the answer to simpleRequest. Object identifiers pass through mapRoot, while the two KMS
// lists send theirs unchanged, and shutdown and status carry no identifier at all. The Delivery
// does not follow a read and write split here: signURL and listKMSKeys use direct,
// initiateGlacierRestore uses main. Check the single call before relying on where its completion
// runs.
void KvMessages::signURL(const std::string& identifier, const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain, (nlohmann::json{{"command", "signURL"}, {"identifier", mapRoot(identifier)}}),
                  completion, Delivery::direct);
}

void KvMessages::getObjectMetadata(const std::string& identifier, const std::string& domain,
                                   TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "getObjectMetadata"}, {"identifier", mapRoot(identifier)}}), completion,
                  Delivery::main);
}

// The expiration is passed on as text, without a check of its form or range here.
void KvMessages::getObjectURL(const std::string& identifier, const std::string& expiration, const std::string& domain,
                              TextCompletion completion) {
    simpleRequest(
        *this, *impl_, domain,
        (nlohmann::json{{"command", "getObjectURL"}, {"identifier", mapRoot(identifier)}, {"expiration", expiration}}),
        completion, Delivery::main);
}

// days stays a string in the body: "7" is sent with its quotes, not as the number 7. Neither it
// nor the tier is checked before sending.
void KvMessages::initiateGlacierRestore(const std::string& identifier, const std::string& tier, const std::string& days,
                                        const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "initiateGlacierRestore"},
                                  {"identifier", mapRoot(identifier)},
                                  {"tier", tier},
                                  {"days", days}}),
                  completion, Delivery::main);
}

// Sends the same fields as setBucketEncryption under another command, but with Delivery::direct
// where that one uses main.
void KvMessages::setObjectEncryption(const std::string& identifier, const std::string& encryptionType,
                                     const std::string& encryptionKeyID, const std::string& domain,
                                     TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "setObjectEncryption"},
                                  {"identifier", mapRoot(identifier)},
                                  {"encryptionType", encryptionType},
                                  {"encryptionKeyID", encryptionKeyID}}),
                  completion, Delivery::direct);
}

void KvMessages::setObjectStorageClass(const std::string& identifier, const std::string& storageClass,
                                       const std::string& domain, TextCompletion completion) {
    simpleRequest(
        *this, *impl_, domain,
        (nlohmann::json{
            {"command", "setObjectStorageClass"}, {"identifier", mapRoot(identifier)}, {"storageClass", storageClass}}),
        completion, Delivery::direct);
}

// owner and grants are already JSON and are nested as they are, so an array of grants stays an
// array in the payload. Passing their dumped text instead would send escaped strings, as
// setBucketPolicy does with its policy.
void KvMessages::setObjectACL(const std::string& identifier, const nlohmann::json& owner, const nlohmann::json& grants,
                              const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "setObjectACL"},
                                  {"identifier", mapRoot(identifier)},
                                  {"owner", owner},
                                  {"grants", grants}}),
                  completion, Delivery::direct);
}

// Here and in listKMSKeys the identifier is sent as given, without mapRoot. The two differ in
// their Delivery as well: main here, direct there.
void KvMessages::listKMS(const std::string& identifier, const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain, (nlohmann::json{{"command", "listKMS"}, {"identifier", identifier}}),
                  completion, Delivery::main);
}

void KvMessages::listKMSKeys(const std::string& identifier, const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain, (nlohmann::json{{"command", "listKMSKeys"}, {"identifier", identifier}}),
                  completion, Delivery::direct);
}

// The domain alone picks the engine to stop. When its port goes away, the client ends the
// unfinished requests sent on that port with noPortError.
void KvMessages::shutdown(const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain, (nlohmann::json{{"command", "shutdown"}}), completion, Delivery::direct);
}

void KvMessages::status(const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain, (nlohmann::json{{"command", "status"}}), completion, Delivery::direct);
}


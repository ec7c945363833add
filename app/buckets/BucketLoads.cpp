// The loads of a bucket's settings: the command each sends, and what its
// answer writes into the bucket and its clean copy (takeReply). Also the
// bucket transport and the JSON and XML pretty printers.
//
// Answers are service documents, the engine's JSON, "error" (the engine's
// failure mark) or "" (no engine). XML is read by tinyxml2 without
// namespaces (names compared as they stand, no DTD, no entity expansion);
// JSON by nlohmann without exceptions. Each load maps what it recognises,
// leaves the rest as it was and records its outcome: read, not configured
// (the service's "not found" code for that setting), or failed with the
// service's words ("error", no engine, an error document, no answer in time).
#include "app/buckets/Bucket.h"

#include <utility>

#include <tinyxml2.h>

#include "platform/dispatch/dispatch.h"
#include "platform/oslog/oslog.h"

namespace orbisk::app {

namespace {

// The logger is made on first use, so it does not depend on the order in which static objects are
// initialised.
const oslog::Logger& bucketLog() {
    static const oslog::Logger log("orbisk", "bucket");
    return log;
}

// Hands out a reference to the one installed transport, so setBucketTransport can assign through
// it. An empty function means that none is installed.
BucketTransport& transport() {
    static BucketTransport installed;
    return installed;
}

// How long loadRegion and loadVersioning wait before they send.
constexpr auto kDeferral = std::chrono::milliseconds(10);

// takeACL compares these group URIs with the whole text of a grantee's URI element and also puts
// the first two into the rows it adds, so they must match the service's spelling exactly.
const char* kAllUsers = "http://acs.amazonaws.com/groups/global/AllUsers";
const char* kAuthenticatedUsers = "http://acs.amazonaws.com/groups/global/AuthenticatedUsers";
const char* kLogDelivery = "http://acs.amazonaws.com/groups/s3/LogDelivery";

// The element at `path` below the document's top-level element path[0].
const tinyxml2::XMLElement* at(const tinyxml2::XMLDocument& doc, std::initializer_list<const char*> path) {
    // The path must hold at least one name, since the first is read unconditionally and compared
    // with the root. {"Error", "Code"} finds the Code child of a root called Error; a root written
    // with a prefix, such as "x:Error", does not match.
    auto it = path.begin();
    const tinyxml2::XMLElement* e = doc.RootElement();
    if (!e || std::string_view(e->Name()) != *it) return nullptr;
    // Each step takes the first child of that name and does not go back to try a sibling. A
    // missing step ends the loop with null.
    for (++it; e && it != path.end(); ++it) e = e->FirstChildElement(*it);
    return e;
}
// Null in gives null out, so lookups can be chained without a test between them.
const tinyxml2::XMLElement* child(const tinyxml2::XMLElement* e, const char* name) {
    return e ? e->FirstChildElement(name) : nullptr;
}
// A missing element and an empty one both give "". Callers that must tell them apart test the
// element pointer as well.
std::string textOf(const tinyxml2::XMLElement* e) {
    const char* t = e ? e->GetText() : nullptr;
    return t ? t : "";
}

// Parses `text`; a document that does not parse has no elements.
void parse(tinyxml2::XMLDocument& doc, const std::string& text) {
    // After Clear the document has no root, so each lookup through at() gives null. Clear also
    // drops the parser's error, which is why prettyPrintedXMLString parses for itself.
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) doc.Clear();
}

// The names must be spelled as in sendThroughMessagingClient, which answers "error" to a name it
// does not know. The region has no command of its own: it is read from the metadata of the
// bucket's path.
const char* commandOf(BucketLoad load) {
    switch (load) {
    case BucketLoad::region: return "getObjectMetadata";
    case BucketLoad::versioning: return "getBucketVersioning";
    case BucketLoad::encryption: return "getBucketEncryption";
    case BucketLoad::logging: return "getBucketLogging";
    case BucketLoad::acceleration: return "getBucketAcceleration";
    case BucketLoad::policy: return "getBucketPolicy";
    case BucketLoad::cors: return "getBucketCORS";
    case BucketLoad::replication: return "getBucketReplication";
    case BucketLoad::lifecycle: return "getBucketLifecycle";
    case BucketLoad::acl: return "getACL";
    }
    return "";
}

// The service's code for "this bucket has no such setting", per load.
const char* absentCode(BucketLoad load) {
    // Null for a load without such a code; takeReply then treats each service error on it as a
    // failure. The codes are compared whole and with their letter case.
    switch (load) {
    case BucketLoad::encryption: return "ServerSideEncryptionConfigurationNotFoundError";
    case BucketLoad::policy: return "NoSuchBucketPolicy";
    case BucketLoad::cors: return "NoSuchCORSConfiguration";
    case BucketLoad::replication: return "ReplicationConfigurationNotFoundError";
    case BucketLoad::lifecycle: return "NoSuchLifecycleConfiguration";
    default: return nullptr;
    }
}

// A document load's answer: pretty XML where it parses, else as it came.
std::string documentText(const std::string& text) {
    // Empty text is returned before parsing, which would only log a parse error for it.
    if (text.empty()) return text;
    std::string why;
    if (auto pretty = prettyPrintedXMLString(text, &why)) return *pretty;
    bucketLog().log(oslog::Level::debug, "%{public}s", why);
    return text;
}

} // namespace

// Requests already handed to the earlier transport are not touched; the next sendBucketCommand
// uses the new one.
void setBucketTransport(BucketTransport t) { transport() = std::move(t); }

// A new BucketChanges member needs a case here, or it falls through to the last line and counts as
// a change that no load reads.
std::optional<BucketLoad> loadOf(BucketChanges member) {
    switch (member) {
    case BucketChanges::versioning: return BucketLoad::versioning;
    case BucketChanges::encryption: return BucketLoad::encryption;
    case BucketChanges::acceleration: return BucketLoad::acceleration;
    case BucketChanges::cors: return BucketLoad::cors;
    case BucketChanges::policy: return BucketLoad::policy;
    case BucketChanges::replication: return BucketLoad::replication;
    case BucketChanges::lifecycle: return BucketLoad::lifecycle;
    case BucketChanges::storageClass: case BucketChanges::logging: return std::nullopt;
    }
    return std::nullopt;
}

// Code "AccessDenied" with message "Access Denied" gives "Access Denied (AccessDenied)". With both
// parts empty the result is empty, and failed() puts its own sentence in its place.
std::string ServiceError::text() const {
    if (code.empty()) return message;
    return message.empty() ? code : message + " (" + code + ")";
}

// Tries JSON first, then XML. Text that parseAnswer accepts is judged as JSON alone, so a JSON
// answer whose status is not "error" gives none without reaching the XML parser.
std::optional<ServiceError> serviceErrorOf(const std::string& text) {
    if (auto answer = parseAnswer(text)) {
        if (!answer->is_object() || answer->value("status", std::string()) != "error") return std::nullopt;
        // A part that is missing or is not a string becomes "", so an incomplete error object
        // still counts as an error.
        auto part = [&answer](const char* key) {
            auto it = answer->find(key);
            return it != answer->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        return ServiceError{part("code"), part("message")};
    }
    tinyxml2::XMLDocument doc;
    parse(doc, text);
    // The root's name alone decides. An Error document without Code or Message is still a refusal,
    // with those parts empty.
    if (!at(doc, {"Error"})) return std::nullopt;
    return ServiceError{textOf(at(doc, {"Error", "Code"})), textOf(at(doc, {"Error", "Message"}))};
}

// Maps a command's name to the client's method and unpacks the values that method takes. Since the
// chain runs one branch at most, the completion is moved once. A new command needs a branch here,
// with value keys spelled as its sender writes them.
void sendThroughMessagingClient(const BucketCommand& c, const std::string& domain,
                                KvMessages::TextCompletion completion) {
    KvMessages& kv = KvMessages::sharedInstance();
    const auto& v = c.values;
    // A missing key reads as "" here and as false in flag below, so a command may leave values
    // out. The values must be a JSON object, which is what BucketCommand starts with.
    auto text = [&](const char* key) { return v.value(key, std::string()); };
    auto flag = [&](const char* key) { return v.value(key, false); };
    const std::string& id = c.identifier;
    const std::string& n = c.command;
    if (n == "getObjectMetadata") kv.getObjectMetadata(id, domain, std::move(completion));
    else if (n == "getBucketVersioning") kv.getBucketVersioning(id, domain, std::move(completion));
    else if (n == "getBucketEncryption") kv.getBucketEncryption(id, domain, std::move(completion));
    else if (n == "getBucketLogging") kv.getBucketLogging(id, domain, std::move(completion));
    else if (n == "getBucketAcceleration") kv.getBucketAcceleration(id, domain, std::move(completion));
    else if (n == "getBucketPolicy") kv.getBucketPolicy(id, domain, std::move(completion));
    else if (n == "getBucketCORS") kv.getBucketCORS(id, domain, std::move(completion));
    else if (n == "getBucketReplication") kv.getBucketReplication(id, domain, std::move(completion));
    else if (n == "getBucketLifecycle") kv.getBucketLifecycle(id, domain, std::move(completion));
    else if (n == "getACL") kv.getACL(id, domain, std::move(completion));
    else if (n == "setBucketVersioning") kv.setBucketVersioning(id, flag("enable"), domain, std::move(completion));
    else if (n == "setBucketEncryption")
        kv.setBucketEncryption(id, text("encryptionType"), text("encryptionKeyID"), domain, std::move(completion));
    else if (n == "setBucketAcceleration") kv.setBucketAcceleration(id, flag("enable"), domain, std::move(completion));
    else if (n == "setBucketPolicy") kv.setBucketPolicy(id, text("policy"), domain, std::move(completion));
    else if (n == "setBucketLifecycle") kv.setBucketLifecycle(id, text("lifecycle"), domain, std::move(completion));
    else if (n == "setBucketReplication") kv.setBucketReplication(id, text("replication"), domain, std::move(completion));
    else if (n == "setBucketCORS") kv.setBucketCORS(id, text("cors"), domain, std::move(completion));
    else if (n == "getObjectURL") kv.getObjectURL(id, text("expiration"), domain, std::move(completion));
    else if (n == "initiateGlacierRestore")
        kv.initiateGlacierRestore(id, text("tier"), text("days"), domain, std::move(completion));
    else if (n == "setObjectStorageClass") kv.setObjectStorageClass(id, text("storageClass"), domain, std::move(completion));
    else if (n == "setObjectEncryption")
        kv.setObjectEncryption(id, text("encryptionType"), text("encryptionKeyID"), domain, std::move(completion));
    else if (n == "setObjectACL")
        kv.setObjectACL(id, v.value("owner", nlohmann::json::object()), v.value("grants", nlohmann::json::array()), domain,
                        std::move(completion));
    else if (n == "listKMS") kv.listKMS(id, domain, std::move(completion));
    else if (completion) completion("error", std::nullopt);  // no such command: a refusal, never silence
}

// Sends through the installed transport, or the messaging client.
void sendBucketCommand(const BucketCommand& c, const std::string& domain, KvMessages::TextCompletion completion) {
    // The transport is looked up for each command, so a change takes effect without remaking the
    // buckets.
    if (transport()) transport()(c, domain, std::move(completion));
    else sendThroughMessagingClient(c, domain, std::move(completion));
}

std::optional<std::string> prettyPrintedJSONString(std::string_view text) {
    // The false turns exceptions off: bad input comes back as a discarded value. ordered_json
    // keeps the keys in the order they were written.
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    // A bare value such as 42 or "text" is valid JSON but no document, so it is turned down here.
    if (parsed.is_discarded() || !(parsed.is_array() || parsed.is_object())) return std::nullopt;
    // Indents by two spaces. The replace handler writes a substitute character for invalid UTF-8,
    // where the default handler would throw.
    return parsed.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> prettyPrintedXMLString(const std::string& text, std::string* why) {
    tinyxml2::XMLDocument doc;
    // A text can parse and still hold no element, for instance only a comment; that is turned down
    // too, with "no element" as the reason.
    if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS || !doc.RootElement()) {
        if (why) *why = doc.Error() ? doc.ErrorStr() : "no element";
        return std::nullopt;
    }
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    // CStrSize counts the closing zero byte, so the text is one shorter; the test for zero keeps
    // the subtraction from wrapping to a huge length. The printer's trailing newlines are then cut
    // off.
    std::string out(printer.CStr(), printer.CStrSize() > 0 ? static_cast<std::size_t>(printer.CStrSize() - 1) : 0);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The common path of the ten loads: count the call, mark the load pending, send the command, then
// let the reply or the timer finish it. The lambdas hold the bucket by shared_ptr, so it outlives
// its last reference elsewhere until they are gone.
void Bucket::send(BucketLoad load, Completion completion, bool counted) {
    const BucketCommand c{commandOf(load), "/" + name, nlohmann::json::object()};
    // One completion per call: the answer's or the time-out's, whichever is
    // first. A late answer is still taken and announced.
    struct Call {
        // The call's number among the calls of the same load, starting at 1. The timer compares it
        // with the latest number.
        std::uint64_t serial = 0;
        // answered is set by a reply even after the time-out; completed is set by whichever of
        // reply and timer finishes the call.
        bool answered = false, completed = false;
    };
    // Shared by the reply handler and the timer, so each sees what the other has done.
    auto call = std::make_shared<Call>();
    call->serial = ++loadSerial_[load];
    // Skipped when loadRegion or loadVersioning has counted already. A second count would leave
    // inFlight true after the answer, because complete takes off only one.
    if (!counted) ++inFlight_[load];
    // Replaces the outcome of an earlier call, so a load being retried is no longer in
    // failedLoads.
    setOutcome(load, LoadOutcome::pending);
    // Copied into both handlers; the copies share one Call, and the exchange lets only the first
    // of them past. The count goes down before the completion runs, so a completion that asks
    // inFlight no longer finds its own call.
    auto complete = [keep = shared_from_this(), load, call, completion] {
        if (std::exchange(call->completed, true)) return;
        --keep->inFlight_[load];
        if (completion) completion("", std::nullopt);
    };
    // The reply is handled on the main queue whatever thread delivers it
    // (the messaging client calls a no-port failure where its lookup ran);
    // the bucket lives until then.
    sendBucketCommand(c, bucketDomain,
                      [keep = shared_from_this(), load, call, complete](const std::string& text,
                                                                        const KvMessages::Error& error) {
                          // The text is copied into the block because the block runs after this
                          // callback has returned. Of the error only its presence matters: it
                          // becomes the empty text, which failed() words as an engine that could
                          // not be reached.
                          dispatch::main_queue().async([keep, load, call, complete, text, noEngine = error.has_value()] {
                              call->answered = true;
                              if (call->completed) keep->objectWillChange();  // after the time-out: shown anew
                              // Comes before complete(), so the completion finds the new fields
                              // and outcome in place.
                              keep->takeReply(load, noEngine ? std::string() : text);
                              complete();
                          });
                      });
    // An answer does not cancel this timer. It still fires after 60 seconds, finds the call
    // answered and returns; until then it keeps the bucket alive.
    dispatch::main_queue().after(kLoadAnswerLimit, [keep = shared_from_this(), load, call, complete] {
        // Only the latest call of a load that is still waiting.
        if (call->answered || keep->loadSerial_[load] != call->serial) return;
        // loadStatus is a plain field and tells observers nothing when it changes, so the
        // announcement is made here.
        keep->objectWillChange();
        keep->setOutcome(load, LoadOutcome::failed,
                         "The drive's engine did not answer within " + std::to_string(kLoadAnswerLimit.count()) +
                             " seconds.");
        complete();
    });
}

// Goes through the named methods and not straight to send, so that the deferral of region and
// versioning and the reset of logging apply to a retry as well.
void Bucket::load(BucketLoad which, Completion completion) {
    switch (which) {
    case BucketLoad::region: return loadRegion(std::move(completion));
    case BucketLoad::versioning: return loadVersioning(std::move(completion));
    case BucketLoad::encryption: return loadEncryption(std::move(completion));
    case BucketLoad::logging: return loadLogging(std::move(completion));
    case BucketLoad::acceleration: return loadAcceleration(std::move(completion));
    case BucketLoad::policy: return loadBucketPolicy(std::move(completion));
    case BucketLoad::cors: return loadBucketCORS(std::move(completion));
    case BucketLoad::replication: return loadBucketReplication(std::move(completion));
    case BucketLoad::lifecycle: return loadBucketLifecycle(std::move(completion));
    case BucketLoad::acl: return loadACL(std::move(completion));
    }
}

// Looks up with find, since operator[] would insert an entry and cannot be used on a const map. A
// load without an entry reads as pending.
LoadStatus Bucket::statusOf(BucketLoad which) const {
    auto it = loadStatus.find(which);
    return it == loadStatus.end() ? LoadStatus{} : it->second;
}

// Walks kAllBucketLoads and not the map, whose order is that of the enum. If policy and
// acceleration have both failed, policy comes first here, though the enum lists acceleration
// earlier.
std::vector<BucketLoad> Bucket::failedLoads() const {
    std::vector<BucketLoad> out;
    for (BucketLoad l : kAllBucketLoads)
        if (statusOf(l).outcome == LoadOutcome::failed) out.push_back(l);
    return out;
}

// Writes the outcome to this bucket and to its clean copy, if there is one, and announces nothing
// itself.
void Bucket::setOutcome(BucketLoad which, LoadOutcome outcome, std::string reason) {
    loadStatus[which] = LoadStatus{outcome, std::move(reason)};
    // Copies the stored entry, because the reason has been moved out by now.
    if (cleanBucket) cleanBucket->loadStatus[which] = loadStatus[which];
}

// Tests the two plain marks, "" and "error", before it tries to parse an error. It overwrites
// whatever outcome was recorded, which takeReply uses when a document turns out to be unusable
// after it was first recorded as loaded.
void Bucket::failed(BucketLoad which, const std::string& text) {
    std::string reason;
    if (text.empty()) {
        reason = "The drive's engine could not be reached.";
    } else if (text == "error") {
        reason = "The drive's engine could not read it from the service.";
    } else if (auto e = serviceErrorOf(text)) {
        // A later good answer does not reset this flag.
        if (e->code == "NoSuchBucket") gone = true;
        reason = e->text().empty() ? std::string("The service refused without a reason.") : e->text();
    } else {
        reason = "The answer could not be read.";
    }
    setOutcome(which, LoadOutcome::failed, std::move(reason));
}

void Bucket::loadRegion(Completion completion) {
    // The matching send is told that the call is counted. Without the early count, inFlight would
    // say false during the 10 ms wait.
    ++inFlight_[BucketLoad::region];  // from now, though it leaves later
    // The lambda is mutable so that the completion can be moved out of it; a const capture would
    // be copied.
    dispatch::main_queue().after(kDeferral, [keep = shared_from_this(), completion = std::move(completion)]() mutable {
        keep->send(BucketLoad::region, std::move(completion), true);
    });
}
void Bucket::loadVersioning(Completion completion) {
    // Counted ahead of the delay, as in loadRegion.
    ++inFlight_[BucketLoad::versioning];
    dispatch::main_queue().after(kDeferral, [keep = shared_from_this(), completion = std::move(completion)]() mutable {
        keep->send(BucketLoad::versioning, std::move(completion), true);
    });
}
// Tests the count and not just the entry, which stays in the map at zero once the calls are
// finished.
bool Bucket::inFlight(BucketLoad which) const {
    auto it = inFlight_.find(which);
    return it != inFlight_.end() && it->second > 0;
}
void Bucket::loadEncryption(Completion completion) { send(BucketLoad::encryption, std::move(completion)); }
void Bucket::loadLogging(Completion completion) {
    // Drops the earlier state at once, so that observers see loading while the answer is awaited.
    // The other loads keep their last value until the reply.
    loggingEnabled = LoggingType::loading;
    send(BucketLoad::logging, std::move(completion));
}
void Bucket::loadAcceleration(Completion completion) { send(BucketLoad::acceleration, std::move(completion)); }
void Bucket::loadBucketPolicy(Completion completion) { send(BucketLoad::policy, std::move(completion)); }
void Bucket::loadBucketCORS(Completion completion) { send(BucketLoad::cors, std::move(completion)); }
void Bucket::loadBucketReplication(Completion completion) { send(BucketLoad::replication, std::move(completion)); }
void Bucket::loadBucketLifecycle(Completion completion) { send(BucketLoad::lifecycle, std::move(completion)); }
void Bucket::loadACL(Completion completion) { send(BucketLoad::acl, std::move(completion)); }

// Works in three steps: classify the answer, record an outcome, write the fields. A case may still
// replace the recorded outcome when it finds nothing usable in the document. For a policy load, an
// Error document with code NoSuchBucketPolicy gives absent and an empty policy; with code
// AccessDenied it gives failed and "No policy set".
void Bucket::takeReply(BucketLoad load, const std::string& text) {
    // Null when the bucket has no clean copy, so each write through it is guarded.
    Bucket* clean = cleanBucket.get();
    // The engine's failure mark, no engine, or the service's error document
    // (the engine relays some of them): the setting's "not found" code is
    // the answer "none"; any other is a failure.
    const bool engineFailed = text.empty() || text == "error";
    // The marks are not parsed; failed() knows them by their text.
    const std::optional<ServiceError> refused = engineFailed ? std::nullopt : serviceErrorOf(text);
    const char* absent = absentCode(load);
    // The pointer is tested first, because comparing a string with a null pointer is undefined.
    const bool isAbsent = refused && absent && refused->code == absent;
    // Region is left out because its case below decides by itself whether the answer is usable,
    // and calls failed() if not.
    const bool isFailure = load != BucketLoad::region && (engineFailed || (refused && !isAbsent));
    if (isFailure) failed(load, text);
    else setOutcome(load, isAbsent ? LoadOutcome::absent : LoadOutcome::loaded);
    switch (load) {
    case BucketLoad::region: {
        // Only an answer that is the bucket's headers says where it is; a
        // headers answer without the region header is the default region.
        auto parsed = parseAnswer(text);
        // The headers arrive as a JSON object; other JSON and unreadable text take the failure
        // branch.
        if (parsed && parsed->is_object()) {
            auto r = parsed->find("x-amz-bucket-region");
            region = r != parsed->end() && r->is_string() ? r->get<std::string>() : "us-east-1";
        } else {
            region = kUnknownRegion;
            // Replaces the outcome "loaded" recorded above, which was set before the answer had
            // been looked at.
            failed(load, text);
        }
        if (clean) clean->region = region;
        return;
    }
    case BucketLoad::versioning: {
        // After a failure the field keeps its last value; only the outcome tells that it was not
        // read.
        if (!isFailure) {
            tinyxml2::XMLDocument doc;
            parse(doc, text);
            // Any other document is the bucket's versioning state: S3 sends an
            // empty VersioningConfiguration, moto GetBucketVersioningResponse,
            // for a bucket on which it was never switched on.
            const std::string status = textOf(at(doc, {"VersioningConfiguration", "Status"}));
            // Only "Enabled" switches it on: a Status of "Suspended" and a missing Status both end
            // as disabled. Text that did not parse has no root and is a failure.
            if (status == "Enabled") versioningEnabled = VersioningType::enabled;
            else if (doc.RootElement()) versioningEnabled = VersioningType::disabled;
            else failed(load, text);
        }
        if (clean) clean->versioningEnabled = *versioningEnabled;
        return;
    }
    case BucketLoad::encryption: {
        bucketLog().log(oslog::Level::debug, "%{public}s", text);
        // The service reports a bucket without this configuration as an error, so here that error
        // is a valid result and not a failure.
        if (isAbsent) {
            encryptionEnabled = EncryptionType::none;
        } else if (!isFailure) {
            tinyxml2::XMLDocument doc;
            parse(doc, text);
            // Reads the first Rule only, since each step of the path takes the first child of its
            // name.
            const auto* alg = at(doc, {"ServerSideEncryptionConfiguration", "Rule",
                                       "ApplyServerSideEncryptionByDefault", "SSEAlgorithm"});
            // The element is tested as well as the type, so a missing one is not taken for a type,
            // whatever the empty text maps to. An algorithm without a matching type leaves the
            // field alone and is named in the failure's reason; a document without the element
            // counts as unreadable.
            if (auto type = fromRawValue<EncryptionType>(textOf(alg)); type && alg) encryptionEnabled = *type;
            else if (alg) setOutcome(load, LoadOutcome::failed, "The bucket uses " + textOf(alg) + ", which is not shown here.");
            else failed(load, text);
        }
        if (clean) clean->encryptionEnabled = *encryptionEnabled;
        return;
    }
    case BucketLoad::logging: {
        if (isFailure) return;
        tinyxml2::XMLDocument doc;
        parse(doc, text);
        // Logging is on when this element is there; it carries no status text to compare.
        const auto* enabled = at(doc, {"BucketLoggingStatus", "LoggingEnabled"});
        if (!enabled) {
            loggingEnabled = LoggingType::disabled;
        } else {
            loggingEnabled = LoggingType::enabled;
            // Holds the bare bucket name until the prefix is read, and keeps it if there is no
            // TargetPrefix element.
            if (const auto* target = child(enabled, "TargetBucket")) loggingTargetBucket = textOf(target);
            if (const auto* prefix = child(enabled, "TargetPrefix")) {
                loggingTargetPrefix = textOf(prefix);
                loggingTargetBucket = "s3://" + *loggingTargetBucket + "/" + *loggingTargetPrefix;
            }
        }
        if (clean) {
            clean->loggingEnabled = *loggingEnabled;
            clean->loggingTargetPrefix = *loggingTargetPrefix;
        }
        return;
    }
    case BucketLoad::acceleration: {
        if (!isFailure) {
            tinyxml2::XMLDocument doc;
            parse(doc, text);
            if (!at(doc, {"AccelerateConfiguration"})) {
                accelerationEnabled = AccelerationType::disabled;
            } else {
                // The element is kept apart from its text, so that a missing Status can be told
                // from an empty one.
                const auto* status = at(doc, {"AccelerateConfiguration", "Status"});
                const std::string s = textOf(status);
                // S3 sends a configuration without Status for a bucket on which acceleration was
                // never set, hence disabled. Any other word leaves the field as it was.
                if (s == "Enabled") accelerationEnabled = AccelerationType::enabled;
                else if (!status || s == "Suspended") accelerationEnabled = AccelerationType::disabled;
            }
        }
        if (clean) clean->accelerationEnabled = *accelerationEnabled;
        return;
    }
    case BucketLoad::policy:
    case BucketLoad::cors:
    case BucketLoad::replication:
    case BucketLoad::lifecycle: {
        // Picks the field by pointer to member, so that one piece of code serves four documents on
        // both this bucket and its clean copy. A policy is tried as JSON first; the others, and a
        // policy that is not JSON, go through documentText.
        ui::Published<std::string> Bucket::*field = load == BucketLoad::policy        ? &Bucket::bucketPolicy
                                                    : load == BucketLoad::cors        ? &Bucket::cors
                                                    : load == BucketLoad::replication ? &Bucket::replication
                                                                                      : &Bucket::lifecycle;
        // A bucket without the document has none to edit; a failure stands
        // in as "No policy set", on the clean copy too, so a later edit is
        // compared with what the pane shows.
        if (isAbsent) (this->*field) = std::string();
        else if (isFailure) (this->*field) = std::string(kNoPolicySet);
        else if (auto json = load == BucketLoad::policy ? prettyPrintedJSONString(text) : std::nullopt)
            (this->*field) = *json;
        else (this->*field) = documentText(text);
        // Copies the finished text and not the raw answer. sameSetting compares the strings as
        // they are, so a difference in indentation alone would look like an edit.
        if (clean) (clean->*field) = *(this->*field);
        return;
    }
    // After a failure the owner and the grants shown before stay in place.
    case BucketLoad::acl:
        if (!isFailure) takeACL(text);
        return;
    }
}

// Reads the owner first, because grants are matched against its ID, then builds the grant list.
// The list is stored inside the existing ACL object and not in a new one, so that copies of the
// bucket sharing that object see it too.
void Bucket::takeACL(const std::string& text) {
    bucketLog().log(oslog::Level::debug, "%{public}s", text);
    tinyxml2::XMLDocument doc;
    parse(doc, text);
    // Text that is not XML and any other document change nothing.
    if (!at(doc, {"AccessControlPolicy"})) return failed(BucketLoad::acl, text);
    S3User who;
    who.ID = textOf(at(doc, {"AccessControlPolicy", "Owner", "ID"}));
    const auto* ownerName = at(doc, {"AccessControlPolicy", "Owner", "DisplayName"});
    // Falls back to the ID only when the element is missing; an empty DisplayName stays empty.
    who.displayName = ownerName ? textOf(ownerName) : who.ID;
    owner = who;

    // Collected apart and moved into place at the end, so the new list replaces the old grants and
    // is not added to them.
    std::vector<S3Grant> grants;
    bool allUsers = false, authenticatedUsers = false;
    const auto* list = at(doc, {"AccessControlPolicy", "AccessControlList"});
    // A missing list gives no turns of the loop, and the two "NONE" rows below are then the whole
    // result.
    for (const auto* g = child(list, "Grant"); g; g = g->NextSiblingElement("Grant")) {
        const std::string permission = textOf(child(g, "Permission"));
        const auto* grantee = child(g, "Grantee");
        // A grant that names nobody is dropped.
        if (!grantee) continue;
        const auto* displayName = child(grantee, "DisplayName");
        const auto* idElement = child(grantee, "ID");
        const auto* uri = child(grantee, "URI");
        const auto* email = child(grantee, "EmailAddress");
        // The kind of grantee is told from the child elements present, not from a type attribute.
        // An ID wins over a URI, and a URI over an e-mail address; a grantee with none of these
        // and no display name adds no row.
        if (idElement || (displayName && !uri)) {
            // A canonical user: named by its display name, else (S3 no longer
            // sends them) by the owner's name or by its ID.
            const std::string grantID = textOf(idElement);
            // The test for empty matters when the document has no owner ID: two empty IDs would be
            // equal and the grant would be marked as the owner's.
            const bool isOwner = !grantID.empty() && grantID == who.ID;
            // With owner ID "ab12" named "ops", a grant to "ab12" without a display name shows
            // "ops (owner)", and one to "cd34" shows "cd34".
            std::string shown = displayName ? textOf(displayName) : isOwner ? who.displayName : grantID;
            if (isOwner) shown += " (owner)";
            grants.push_back({permission, {shown, grantID}});
        } else if (uri) {
            const std::string u = textOf(uri);
            if (u == kAllUsers) {
                grants.push_back({permission, {"All Users", u}});
                // Remembers that the group has a row. Each grant keeps its own, so READ and WRITE
                // for the same group make two.
                allUsers = true;
            } else if (u == kAuthenticatedUsers) {
                grants.push_back({permission, {"Authenticated Users", u}});
                authenticatedUsers = true;
            } else if (u == kLogDelivery) {
                grants.push_back({permission, {"Log Delivery", u}});
            } else {
                grants.push_back({permission, {u, u}});  // a group this list does not name
            }
        } else if (email) {
            // The address serves as both the shown name and the identifier, as nothing else is
            // given.
            grants.push_back({permission, {textOf(email), textOf(email)}});
        }
    }
    // Makes sure both public groups have a row even without a grant, so their state can be read
    // from the list. These rows come after the ones from the document.
    if (!allUsers) grants.push_back({"NONE", {"All Users", kAllUsers}});
    if (!authenticatedUsers) grants.push_back({"NONE", {"Authenticated Users", kAuthenticatedUsers}});
    (*ACL)->ACL = std::move(grants);
}

} // namespace orbisk::app

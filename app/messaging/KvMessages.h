// KvMessages: the client side of the command protocol that the application
// and both extensions speak with a drive's engine.
//
// It owns the process-wide tables of the client: the next message id, the
// completion slots by message id, the drives' server ports and this process's
// reply ports, one of each per drive (domain). A request looks up the drive's
// server port (waiting and asking for the application to be started when the
// engine is not up yet), registers its slot under a fresh message id and sends
// its JSON one way; the engine's answers arrive on this process's reply port
// for the drive, on the main queue, and each is handed to its slot on the
// background-priority global queue. When a server port goes away, the
// requests sent on it that still wait for an answer complete with the no-port
// error, as no answer can come for them.
//
// Waiting never happens on the caller's thread: a lookup that has to wait runs
// on a global queue and the request goes on from there, so the main queue is
// never held while an engine starts.
//
// This folder, app/messaging/, holds the client (the requests in
// KvMessages*.cpp, the shared inside in KvMessagesParts.h) and its repeating
// timer. It calls only the platform layer: every other app folder and both
// extensions call it, never the other way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/msgport/msgport.h"

// An error handed to a completion: the domain and code of the failure.
struct KvError {
    std::string domain;
    int code = 0;
    bool operator==(const KvError&) const = default;
};

// The error of a request that found no server port for its drive.
inline constexpr const char* kFileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr int kServerUnreachableCode = -1004;
KvError noPortError();

// The error of a request whose values cannot be written as JSON (text that is
// not valid UTF-8); nothing was sent.
inline constexpr const char* kKvMessagesErrorDomain = "KvMessagesErrorDomain";
inline constexpr int kRequestNotSerialisableCode = 1;

// The identifier of the root container, which most requests send as "0".
inline constexpr const char* kRootContainerItemIdentifier = "NSFileProviderRootContainerItemIdentifier";

// Parses an answer of the engine as JSON without throwing. Answers such as
// "ok", "error", "active", the empty text or the key lists' fixed failure
// texts are not JSON: they give no value, and callers treat that as failure.
std::optional<nlohmann::json> parseAnswer(std::string_view text);

// A text of at most `length` characters (UTF-8 code points) unchanged; a
// longer one cut to its first `length` characters followed by `trailing`.
std::string trunc(std::string_view text, std::size_t length, std::string_view trailing = "\u2026");

class KvMessages {
public:
    using Error = std::optional<KvError>;
    using RemotePortPtr = std::shared_ptr<orbisk::msgport::RemotePort>;
    using Date = std::chrono::system_clock::time_point;

    // Completion shapes.
    using TextCompletion = std::function<void(const std::string& text, const Error& error)>;
    using ReturningCompletion = std::function<int(const std::string& text, const Error& error)>;
    using OptionalTextReturningCompletion =
        std::function<int(const std::optional<std::string>& text, const Error& error)>;
    using OptionalTextCompletion = std::function<void(const std::optional<std::string>& text, const Error& error)>;
    using ErrorReturningCompletion = std::function<int(const Error& error)>;
    using PortCompletion = std::function<void(RemotePortPtr port)>;

    // The one instance of the process, made on first use.
    static KvMessages& sharedInstance();

    // The client kind of this process: "kvclient" (File Provider extension,
    // the initial value), "kvuiclient" (application) or "kvactionclient"
    // (UI extension). Set before the first request; a reply port keeps the
    // kind it was made with.
    std::string kvMessagesName() const;
    void setKvMessagesName(std::string name);

    // The drive's server port, or null after 240 attempts 0.25 s apart
    // (about 60 s). Blocks the calling thread while it waits: never call it on
    // the main queue; the asynchronous form below serves that case.
    RemotePortPtr port(const std::string& domain);
    // The same lookup without blocking: `then` runs at once on the calling
    // thread when the port is known, else on a global queue after the wait.
    void port(const std::string& domain, PortCompletion then);

    // Whether a lookup waits for an engine that was reachable and went away
    // (true, the default: the application may start it again). The File
    // Provider host sets false: then, while the application runs, each
    // request for such a drive makes one attempt and fails at once with the
    // no-port error until the engine's port opens again; while it does not
    // run, the lookup launches it and waits as for a port never seen.
    void setWaitAfterPortLoss(bool wait);
    // While set, every lookup makes one attempt and a lookup that is waiting
    // ends after its current attempt (a process that is stopping).
    void setLookupWaitsCancelled(bool cancelled);

    // The names of the ports of a drive.
    static std::string serverPortName(const std::string& domain);
    static std::string replyPortName(const std::string& kind, const std::string& domain);

    // File Provider item requests.
    void searchBucket(const std::string& bucket, const std::string& searchString, const std::string& domain,
                      ReturningCompletion completion);
    // Stops the drive's running search before its next listing page; that
    // search's last page then has the status "canceled". A new search stops
    // the one before by itself.
    void cancelSearch(const std::string& domain);
    void pathForIdentifier(const std::string& identifier, const std::string& domain, TextCompletion completion);
    void uploadItem(const std::string& atPath, const std::string& parentID, const std::string& name,
                    std::optional<Date> mtime, const std::string& domain, OptionalTextReturningCompletion completion);
    void enumerateChanges(const std::string& fromAnchorJSON, const std::string& withID, const std::string& domain,
                          TextCompletion completion);
    void enumerateItemsJSON(const std::string& itemID, const std::string& from, const std::string& domain,
                            TextCompletion completion);
    void itemJSON(const std::string& identifier, const std::string& domain, TextCompletion completion);
    void fetchItem(const std::string& identifier, const std::string& toFolder, const std::string& domain,
                   ReturningCompletion completion);
    void deleteItem(const std::string& identifier, bool recursive, const std::string& domain,
                    ErrorReturningCompletion completion);
    void deletedItemIDs(const std::string& identifier, const std::string& domain, OptionalTextCompletion completion);
    // A rename or move (`parentID`, `name`), a modification date set by the
    // user (`mtime`) and a mode set by the user (`mode`): the engine keeps
    // the date and the mode apart from the store's.
    void updateItem(const std::string& identifier, const std::string& parentID, const std::string& name,
                    std::optional<Date> mtime, const std::string& domain, OptionalTextReturningCompletion completion,
                    std::optional<int> mode = std::nullopt);
    void recieveMessage(const std::optional<std::string>& message);

    // Bucket settings requests.
    void getACL(const std::string& identifier, const std::string& domain, TextCompletion completion);
    // Returns no error: when no port is known yet the lookups (up to five,
    // one second apart) run off the calling thread, and when none finds the
    // port the completion gets the empty text and the no-port error on the
    // main queue.
    Error getBuckets(const std::string& domain, TextCompletion completion);
    void getBucketPolicy(const std::string& identifier, const std::string& domain, TextCompletion completion);
    void setBucketPolicy(const std::string& identifier, const std::string& policy, const std::string& domain,
                         TextCompletion completion);
    void getBucketReplication(const std::string& identifier, const std::string& domain, TextCompletion completion);
    void setBucketReplication(const std::string& identifier, const std::string& replication,
                              const std::string& domain, TextCompletion completion);
    void getBucketCORS(const std::string& identifier, const std::string& domain, TextCompletion completion);
    void setBucketCORS(const std::string& identifier, const std::string& cors, const std::string& domain,
                       TextCompletion completion);
    void getBucketLifecycle(const std::string& identifier, const std::string& domain, TextCompletion completion);
    void setBucketLifecycle(const std::string& identifier, const std::string& lifecycle, const std::string& domain,
                            TextCompletion completion);
    void getBucketVersioning(const std::string& identifier, const std::string& domain, TextCompletion completion);
    void getBucketAcceleration(const std::string& identifier, const std::string& domain, TextCompletion completion);
    void setBucketAcceleration(const std::string& identifier, bool enable, const std::string& domain,
                               TextCompletion completion);
    void getBucketEncryption(const std::string& identifier, const std::string& domain, TextCompletion completion);
    void setBucketEncryption(const std::string& identifier, const std::string& encryptionType,
                             const std::string& encryptionKeyID, const std::string& domain,
                             TextCompletion completion);
    void getBucketLogging(const std::string& identifier, const std::string& domain, TextCompletion completion);
    void createBucket(const std::string& name, const std::string& region, const std::string& domain,
                      TextCompletion completion);
    void setBucketVersioning(const std::string& identifier, bool enable, const std::string& domain,
                             TextCompletion completion);

    // Object, key and service requests.
    void signURL(const std::string& identifier, const std::string& domain, TextCompletion completion);
    void getObjectMetadata(const std::string& identifier, const std::string& domain, TextCompletion completion);
    void getObjectURL(const std::string& identifier, const std::string& expiration, const std::string& domain,
                      TextCompletion completion);
    void initiateGlacierRestore(const std::string& identifier, const std::string& tier, const std::string& days,
                                const std::string& domain, TextCompletion completion);
    void setObjectEncryption(const std::string& identifier, const std::string& encryptionType,
                             const std::string& encryptionKeyID, const std::string& domain,
                             TextCompletion completion);
    void setObjectStorageClass(const std::string& identifier, const std::string& storageClass,
                               const std::string& domain, TextCompletion completion);
    // Replaces the object's access control list: "owner" {"ID", optional
    // "DisplayName"}, "grants" [{"type", "grantee", "permission"}].
    void setObjectACL(const std::string& identifier, const nlohmann::json& owner, const nlohmann::json& grants,
                      const std::string& domain, TextCompletion completion);
    void listKMS(const std::string& identifier, const std::string& domain, TextCompletion completion);
    void listKMSKeys(const std::string& identifier, const std::string& domain, TextCompletion completion);
    void shutdown(const std::string& domain, TextCompletion completion);
    void status(const std::string& domain, TextCompletion completion);

    // The message id the next request will use (tests).
    std::int32_t nextMessageIdentifier() const;
    // Requests waiting for an answer (tests).
    std::size_t pendingRequests() const;

    KvMessages(const KvMessages&) = delete;
    KvMessages& operator=(const KvMessages&) = delete;

    struct Impl;

private:
    KvMessages();
    ~KvMessages();
    std::unique_ptr<Impl> impl_;
};

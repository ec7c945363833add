// KvMessages: the File Provider item requests (search, item paths and
// records, upload, enumeration, fetch, deletion, update).
#include "app/messaging/KvMessages.h"

#include "app/messaging/KvMessagesParts.h"

// Most methods here fill an Impl::Request and give it to submit, which gets the drive's port,
// makes the payload and sends it at once or from a main-queue block. Answers return by message id
// to the request's slot, whose result rules its life: zero retires it, anything else keeps it for
// more answers. A missing port, an unusable body or a failed send goes to fail instead. fromMain
// and directUnlessQueued settle the sending thread, and with it the order among requests.
// deleteItem uses no slot and waits for a direct reply.
void KvMessages::searchBucket(const std::string& bucket, const std::string& searchString, const std::string& domain,
                              ReturningCompletion completion) {
    Impl::Request r;
    r.domain = domain;
    r.body = {{"command", "searchBucket"}, {"identifier", bucket}, {"searchString", searchString}};
    r.slot = [completion](const std::string& text, const Error& error) { return completion(text, error); };
    r.fail = [completion](const KvError& error) { (void)completion(std::string(), error); };
    r.fromMain = true;
    impl_->submit(std::move(r), *this);
}

// No fail is set, so deliverFail does nothing for this request and a cancel that cannot be sent
// ends silently. The slot returns 0, which retires it on the first answer and drops its entry from
// the table.
void KvMessages::cancelSearch(const std::string& domain) {
    Impl::Request r;
    r.domain = domain;
    r.body = {{"command", "cancelSearch"}};
    r.slot = [](const std::string&, const Error&) { return 0; };
    // Sent from the main queue as searches are, so it keeps its place after
    // the search it ends.
    r.fromMain = true;
    impl_->submit(std::move(r), *this);
}

// Without directUnlessQueued the send takes the main-queue hop every time, behind the main-queue
// sends already waiting.
void KvMessages::pathForIdentifier(const std::string& identifier, const std::string& domain,
                                   TextCompletion completion) {
    Impl::Request r;
    r.domain = domain;
    r.body = {{"command", "pathForIdentifier"}, {"identifier", mapRoot(identifier)}};
    r.slot = directSlot(completion);
    r.fail = textFail(completion);
    r.fromMain = true;
    r.onSendFailed = [](int result) { messageLogger()("pathForIdentifier couldn't send %{public}d", result); };
    impl_->submit(std::move(r), *this);
}

void KvMessages::uploadItem(const std::string& atPath, const std::string& parentID, const std::string& name,
                            std::optional<Date> mtime, const std::string& domain,
                            OptionalTextReturningCompletion completion) {
    // A missing mtime is sent as "0", which looks the same as a real time of 0 seconds. The value
    // travels as a string here, while updateItem sends a number and leaves the key out when there
    // is no mtime.
    const long long seconds = mtime ? secondsSince1970(*mtime) : 0;
    Impl::Request r;
    r.domain = domain;
    r.body = {{"command", "uploadItemAtPath"},
              {"path", atPath},
              {"parentID", parentID},
              {"name", name},
              {"mtime", std::to_string(seconds)}};
    // The text is wrapped even when it is empty, so std::nullopt reaches the completion only
    // together with an error. The completion's result is passed on and decides whether the upload
    // may answer again.
    r.slot = [completion](const std::string& text, const Error& error) {
        return completion(std::optional<std::string>(text), error);
    };
    r.fail = [completion](const KvError& error) { (void)completion(std::nullopt, error); };
    r.onPort = [atPath, seconds] { messageLogger()("uploadItem with mtime %{public}s, %{public}ld", atPath, seconds); };
    r.onSendFailed = [](int result) { messageLogger()("uploadItem %{public}ld", result); };
    impl_->submit(std::move(r), *this);
}

// The anchor is not part of the request, so the answer cannot depend on it. The command has
// another name than the method, and the logs of a missing port or a failed send use that name.
void KvMessages::enumerateChanges(const std::string& /*fromAnchorJSON*/, const std::string& withID,
                                  const std::string& domain, TextCompletion completion) {
    Impl::Request r;
    r.domain = domain;
    r.body = {{"command", "enumerateDeletedJSON"}, {"identifier", mapRoot(withID)}};
    r.slot = directSlot(completion);
    r.fail = textFail(completion);
    r.fromMain = true;
    // Asked every round of a host's change poller: sent from the asking
    // thread, so an idle drive's rounds do not wake the main queue.
    r.directUnlessQueued = true;
    r.onPort = [withID] { messageLogger()("enumerateChanges starting %{public}s", withID); };
    r.onNoPort = [withID] { messageLogger()("enumerateDeletedJSON no port %{public}s", withID); };
    r.onSendFailed = [](int result) { messageLogger()("enumerateDeletedJSON couldn't send %{public}d", result); };
    impl_->submit(std::move(r), *this);
}

void KvMessages::enumerateItemsJSON(const std::string& itemID, const std::string& from, const std::string& domain,
                                    TextCompletion completion) {
    Impl::Request r;
    r.domain = domain;
    r.body = {{"command", "enumerateItemsJSON"}, {"identifier", mapRoot(itemID)}, {"from", from}};
    // Written out instead of using directSlot so that each answer is logged before the completion
    // runs. The fixed 0 retires the slot after the first answer.
    r.slot = [completion, itemID](const std::string& text, const Error& error) {
        messageLogger()("enumerateItemsJSON completion block %{public}s", itemID);
        completion(text, error);
        return 0;
    };
    r.fail = textFail(completion);
    r.fromMain = true;
    r.directUnlessQueued = true;  // as enumerateChanges: a poller's round wakes no main queue
    r.onPort = [itemID] { messageLogger()("enumerateItemsJSON starting %{public}s", itemID); };
    r.onNoPort = [itemID] { messageLogger()("enumerateItemsJSON no port %{public}s", itemID); };
    r.onSendFailed = [](int result) { messageLogger()("enumerateItemsJSON couldn't send %{public}d", result); };
    impl_->submit(std::move(r), *this);
}

void KvMessages::itemJSON(const std::string& identifier, const std::string& domain, TextCompletion completion) {
    Impl::Request r;
    r.domain = domain;
    r.body = {{"command", "itemForIdentifier"}, {"identifier", mapRoot(identifier)}};
    r.slot = directSlot(completion);
    r.fail = textFail(completion);
    r.fromMain = true;
    // The hook only logs: a request with an empty identifier is still sent.
    if (identifier.empty()) r.onPort = [] { messageLogger()("nil"); };
    r.onSendFailed = [](int result) { messageLogger()("itemJSON couldn't send %{public}d", result); };
    impl_->submit(std::move(r), *this);
}

void KvMessages::fetchItem(const std::string& identifier, const std::string& toFolder, const std::string& domain,
                           ReturningCompletion completion) {
    Impl::Request r;
    r.domain = domain;
    r.body = {{"command", "fetchItem"}, {"identifier", mapRoot(identifier)}, {"toFolder", toFolder}};
    // The completion's result steers the slot: if it returns 1, 1 and then 0, it sees three
    // answers. Those still queued are then dropped, and the engine gets "canceled" for later ones.
    r.slot = [completion](const std::string& text, const Error& error) { return completion(text, error); };
    r.fail = [completion](const KvError& error) { (void)completion(std::string(), error); };
    r.fromMain = true;
    // submit clears fromMain when no main-queue send is waiting. With two waiting, this request
    // becomes the third and goes out after them.
    r.directUnlessQueued = true;
    // This moves only the answers to the reply port's thread. Errors still come on the background
    // global queue, so the completion must cope with both.
    r.answersWhereTaken = true;
    impl_->submit(std::move(r), *this);
}

// The identifier is sent without mapRoot, and recursive as the string "true" or "false".
void KvMessages::deleteItem(const std::string& identifier, bool recursive, const std::string& domain,
                            ErrorReturningCompletion completion) {
    // The engine answers a deletion only in the reply to the request itself
    // ("ok" or "error"), so this request waits for that reply, on a
    // connection of its own and off the calling thread, and completes once.
    nlohmann::json body = {
        {"command", "deleteItem"}, {"identifier", identifier}, {"recursive", recursive ? "true" : "false"}};
    // Moves the error to a background queue, so that the completion does not run inside the
    // lookup's continuation.
    auto fail = [completion](const KvError& error) {
        dispatch::global_queue(dispatch::Priority::background).async([completion, error] { (void)completion(error); });
    };
    // The port found here only shows that the engine can be reached; nothing is sent on it, and
    // the block below opens its own connection.
    port(domain, [this, body, domain, completion, fail](RemotePortPtr server) {
        if (!server) {
            fail(noPortError());
            return;
        }
        auto payload = serialise(body);
        if (!payload) {
            fail(KvError{kKvMessagesErrorDomain, kRequestNotSerialisableCode});
            return;
        }
        std::int32_t id;
        {
            // The lock covers only the counter that all requests share. No slot is registered
            // under this id, because the reply comes back from send_request itself.
            std::lock_guard<std::mutex> lock(impl_->mutex);
            id = impl_->takeIdLocked();
        }
        // The block holds copies, as the payload and the arguments are gone when it runs. It does
        // not capture this, so it needs nothing from the client while it waits.
        dispatch::global_queue(dispatch::Priority::background).async([id, domain, completion, p = *payload] {
            auto connection = msgport::RemotePort::open(serverPortName(domain));
            if (!connection) {
                messageLogger()("deleteItem couldn't send %{public}d",
                                static_cast<int>(msgport::SendResult::is_invalid));
                (void)completion(noPortError());
                return;
            }
            msgport::ReplyData reply;
            // Allows 3 seconds to send and 300,000 ms, or five minutes, for the engine to finish
            // the deletion.
            auto result = connection->send_request(id, p, kSendTimeout, kDeleteAnswerTimeout, reply);
            // Closed before the result is looked at, so the failure path leaves no connection open
            // either.
            connection->invalidate();
            if (static_cast<int>(result) < 0) {
                messageLogger()("deleteItem couldn't send %{public}d", static_cast<int>(result));
                (void)completion(noPortError());
                return;
            }
            // Only the exact text "ok" counts as success; a missing reply or any other text
            // becomes kEngineFailedCode.
            if (reply && *reply == "ok") {
                (void)completion(std::nullopt);
            } else {
                (void)completion(KvError{kKvMessagesErrorDomain, kEngineFailedCode});
            }
        });
    });
}

void KvMessages::deletedItemIDs(const std::string& identifier, const std::string& domain,
                                OptionalTextCompletion completion) {
    Impl::Request r;
    r.domain = domain;
    // Sent as plain text instead of JSON: identifier "abc" gives the payload deletedItemIDs:abc.
    // As raw is set, submit skips serialise and the empty body is not used.
    r.raw = "deletedItemIDs:" + identifier;
    r.slot = [completion](const std::string& text, const Error& error) {
        std::puts("in completion block");
        std::fflush(stdout);
        completion(std::optional<std::string>(text), error);
        return 0;
    };
    // An error comes with an empty string, not std::nullopt, so the completion must look at the
    // error to tell a failure from an empty answer.
    r.fail = [completion](const KvError& error) { completion(std::string(), error); };
    impl_->submit(std::move(r), *this);
}

void KvMessages::updateItem(const std::string& identifier, const std::string& parentID, const std::string& name,
                            std::optional<Date> mtime, const std::string& domain,
                            OptionalTextReturningCompletion completion, std::optional<int> mode) {
    Impl::Request r;
    r.domain = domain;
    r.body = {{"command", "updateItem"}, {"identifier", identifier}, {"parentID", parentID}, {"name", name}};
    // The optional keys are added only when given, so an absent mtime or mode differs from a 0.
    // Both are JSON numbers in decimal: a mode of octal 0644 is sent as 420.
    if (mtime) r.body["mtime"] = secondsSince1970(*mtime);
    if (mode) r.body["mode"] = *mode;
    r.slot = [completion](const std::string& text, const Error& error) {
        return completion(std::optional<std::string>(text), error);
    };
    // Unlike uploadItem, a failure passes an empty string here and not std::nullopt.
    r.fail = [completion](const KvError& error) { (void)completion(std::string(), error); };
    r.fromMain = true;
    r.onSendFailed = [](int result) { messageLogger()("updateItem couldn't send %{public}d", result); };
    impl_->submit(std::move(r), *this);
}

// Prints a fixed word and ignores its argument; the flush makes it appear at once even when stdout
// is a pipe or a file.
void KvMessages::recieveMessage(const std::optional<std::string>& /*message*/) {
    std::puts("message");
    std::fflush(stdout);
}

// KvMessages: port lookup with its wait and the application launch, the reply
// ports, message ids, the completion slots and the answer routing, and one
// operation per command of the protocol.
//
// Locks: Impl::mutex guards every table of the client and a slot's queue of
// answers. It is never held while a port is opened, made or sent on, nor
// while a completion, slot function or lookup continuation runs.
#include "app/messaging/KvMessages.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/oslog/oslog.h"
#include "platform/workspace/workspace.h"

namespace dispatch = orbisk::dispatch;
namespace msgport = orbisk::msgport;
namespace workspace = orbisk::workspace;
using namespace std::chrono_literals;

namespace {

constexpr int kLookupAttempts = 240;
constexpr auto kLookupPause = 250ms;
constexpr int kLaunchTestEvery = 10;
constexpr auto kLaunchDelay = 1000ms;
constexpr int kGetBucketsAttempts = 5;
constexpr auto kGetBucketsPause = 1000ms;
constexpr auto kSendTimeout = 3000ms;
// How long deleteItem waits for the engine to finish the deletion.
constexpr auto kDeleteAnswerTimeout = std::chrono::milliseconds(300'000);
// The engine answered a request with a failure ("error" or an unknown command).
constexpr int kEngineFailedCode = 2;

const orbisk::oslog::Logger& messageLogger() {
    static const orbisk::oslog::Logger logger("com.kestrune.orbisk", "KestruneFileProvider");
    return logger;
}

// The reply ports deliver the engine's answers on a serial queue of their own
// (in order, never behind the main queue's work): taking an answer only
// queues it for its request, whose completion then runs where the request
// asked (the main queue, or the global queue).
dispatch::Queue& answerQueue() {
    static auto* queue = new dispatch::SerialQueue();
    return *queue;
}

std::string mapRoot(const std::string& identifier) {
    return identifier == kRootContainerItemIdentifier ? std::string("0") : identifier;
}

long long secondsSince1970(KvMessages::Date date) {
    // duration_cast cuts toward zero, also before 1970.
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

// Compact JSON; empty when a text is not valid UTF-8.
std::optional<std::string> serialise(const nlohmann::json& body) {
    try {
        return body.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// The launch test: when the application is not running (this process
// counts, so the application never launches itself), ask for it 1 s later
// on the main queue.
// Set while the last launch of the application failed (no such program, or
// it could not be started): a lookup of an engine that went away then fails
// at once rather than waiting for an engine nothing will start.
std::atomic<bool> launchFailed{false};

void launchTest() {
    for (const auto& app : workspace::running_applications()) {
        if (app.program_id == workspace::kApplicationId) return;
    }
    dispatch::main_queue().after(kLaunchDelay, [] {
        std::string error;
        const auto result = workspace::open_application({"--provider-launched"}, &error);
        launchFailed = result == workspace::LaunchResult::failed;
        if (launchFailed) messageLogger()("The application could not be launched: %{public}s", error);
    });
}

}  // namespace

KvError noPortError() { return KvError{kFileProviderErrorDomain, kServerUnreachableCode}; }

std::optional<nlohmann::json> parseAnswer(std::string_view text) {
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string trunc(std::string_view text, std::size_t length, std::string_view trailing) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == length) return std::string(text.substr(0, i)) + std::string(trailing);
        ++chars;
    }
    return std::string(text);
}

// ---------------------------------------------------------------------------

using SlotFn = std::function<int(const std::string& text, const KvMessages::Error& error)>;

struct KvMessages::Impl {
    // One request's slot: its function and the answers waiting for it, which
    // are handed over one at a time in their order of arrival.
    struct Request;
    struct Slot {
        SlotFn fn;
        std::deque<std::string> answers;
        bool draining = false;
        bool done = false;
        // The request, for its error completion when its engine goes away.
        std::shared_ptr<Request> req;
        // The serial of the server port the request went out on.
        std::uint64_t portSerial = 0;
        // The port went away while answers were being handed over: the
        // error completion follows them unless the slot finishes first.
        bool failPending = false;
    };
    struct ServerEntry {
        RemotePortPtr port;
        std::uint64_t serial = 0;
    };
    struct ReplyEntry {
        std::shared_ptr<msgport::LocalPort> port;
        std::uint64_t serial = 0;
    };
    // What a request needs besides its domain.
    struct Request {
        std::string domain;
        nlohmann::json body = nlohmann::json::object();
        std::optional<std::string> raw;  // sent as it is instead of `body`
        SlotFn slot;
        std::function<void(const KvError&)> fail;  // the completion with an error
        bool mainDelivery = false;                 // fail() runs on the main queue
        bool fromMain = false;                     // register and send from a main-queue block
        // With `fromMain`: sent at once from the calling thread when no
        // main-queue send is waiting (else behind those, keeping their
        // order): a fetch then costs no hop through the main queue.
        bool directUnlessQueued = false;
        std::function<void()> onPort;
        std::function<void()> onNoPort;
        std::function<void(int)> onSendFailed;
    };

    mutable std::mutex mutex;
    std::size_t mainSendsWaiting = 0;  // main-queue blocks of sends not run yet
    std::string kind = "kvclient";
    std::int32_t messageIdentifier = 1;
    std::map<std::int32_t, std::shared_ptr<Slot>> completionBlocks;
    std::map<std::string, ServerEntry> machPorts;
    std::map<std::string, ReplyEntry> remoteMachPorts;
    std::map<std::string, std::vector<PortCompletion>> lookups;  // waiting for a lookup in flight
    std::uint64_t serial = 0;
    // Drives whose server port was open and went away, until it opens again.
    std::set<std::string> lostDomains;
    bool waitAfterLoss = true;
    bool waitsCancelled = false;

    // Takes the next message id (caller holds mutex).
    std::int32_t takeIdLocked() {
        std::int32_t id = messageIdentifier;
        messageIdentifier = id == INT32_MAX ? 1 : id + 1;
        return id;
    }

    RemotePortPtr cachedPort(const std::string& domain) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = machPorts.find(domain);
        if (it == machPorts.end()) return nullptr;
        if (it->second.port->is_valid()) return it->second.port;
        // Its invalidation callback has not run yet; look the port up anew.
        machPorts.erase(it);
        lostDomains.insert(domain);
        return nullptr;
    }

    void lookupAsync(const std::string& domain, PortCompletion then) {
        bool start = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto& waiting = lookups[domain];
            start = waiting.empty();
            waiting.push_back(std::move(then));
        }
        if (!start) return;
        dispatch::global_queue(dispatch::Priority::default_).async([this, domain] {
            RemotePortPtr found = lookupBlocking(domain);
            std::vector<PortCompletion> waiting;
            {
                std::lock_guard<std::mutex> lock(mutex);
                waiting = std::move(lookups[domain]);
                lookups.erase(domain);
            }
            for (auto& w : waiting) w(found);
        });
    }

    bool lookupWaitsCancelled() const {
        std::lock_guard<std::mutex> lock(mutex);
        return waitsCancelled;
    }

    // True when a lookup for `domain` is to make one attempt and not wait:
    // waits were cancelled, or the drive's engine is known to be gone, this
    // process does not wait for it to come back and the application runs
    // (which stopped the engine or will start it again itself). Without the
    // application the lookup waits for it to be launched and start the
    // engine: once a lookup has found the application away (`appAway`), the
    // application that turns up meanwhile was launched for it, and its
    // engine comes some time after it holds its instance lock.
    bool lookupOnce(const std::string& domain, bool* appAway) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (waitsCancelled) return true;
            if (waitAfterLoss || lostDomains.count(domain) == 0) return false;
        }
        if (launchFailed) return true;
        if (*appAway) return false;
        if (workspace::is_running(workspace::kApplicationId)) return true;
        *appAway = true;
        return false;
    }

    // The 240 attempts; runs on a global queue.
    RemotePortPtr lookupBlocking(const std::string& domain) {
        const std::string name = serverPortName(domain);
        bool appAway = false;
        for (int i = 0; i < kLookupAttempts; ++i) {
            messageLogger()("No kvserver port found for %{public}s", name);
            if (auto port = msgport::RemotePort::open(name)) {
                messageLogger()("created create kvserver port found for %{public}s", name);
                // The reply port first: once the server port is in the table,
                // requests of other threads take it and send at once, and the
                // engine drops an answer whose client port it cannot open.
                ensureReplyPort(domain);
                installServerPort(domain, port);
                return port;
            }
            messageLogger()("failed to create kvserver port found for %{public}s", name);
            if (lookupOnce(domain, &appAway)) return nullptr;
            orbisk::clock().sleep_for(kLookupPause);
            if (i % kLaunchTestEvery == 0) {
                launchTest();
                messageLogger()("Returning nil port");
            }
        }
        return nullptr;
    }

    void installServerPort(const std::string& domain, const RemotePortPtr& port) {
        std::uint64_t id;
        {
            std::lock_guard<std::mutex> lock(mutex);
            id = ++serial;
            machPorts[domain] = ServerEntry{port, id};
            lostDomains.erase(domain);
        }
        port->set_invalidation_callback([this, id] {
            messageLogger()("INVALIDATE PORT");
            std::vector<std::shared_ptr<Request>> failed;
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (auto it = machPorts.begin(); it != machPorts.end();) {
                    if (it->second.serial != id) {
                        ++it;
                        continue;
                    }
                    lostDomains.insert(it->first);
                    it = machPorts.erase(it);
                }
                failed = failSlotsOfLocked(id);
            }
            // No answer can come for what went out on the port: those
            // requests end now with the error of an unreachable engine.
            for (auto& req : failed) deliverFail(req, noPortError());
        });
    }

    // Retires the unfinished slots sent on the port `portSerial` and returns
    // their requests; a slot whose answers are being handed over is marked
    // and fails after them (caller holds mutex).
    std::vector<std::shared_ptr<Request>> failSlotsOfLocked(std::uint64_t portSerial) {
        std::vector<std::shared_ptr<Request>> failed;
        std::vector<std::pair<std::int32_t, std::shared_ptr<Slot>>> retire;
        for (auto& [msgid, slot] : completionBlocks) {
            if (slot->portSerial != portSerial || slot->done) continue;
            if (slot->draining) {
                slot->failPending = true;
            } else {
                retire.emplace_back(msgid, slot);
            }
        }
        for (auto& [msgid, slot] : retire) {
            if (slot->req) failed.push_back(slot->req);
            retireLocked(msgid, slot);
        }
        return failed;
    }

    void ensureReplyPort(const std::string& domain) {
        std::string name;
        {
            std::lock_guard<std::mutex> lock(mutex);
            name = replyPortName(kind, domain);
            auto it = remoteMachPorts.find(domain);
            if (it != remoteMachPorts.end() && it->second.port->is_valid()) {
                messageLogger()("Found rPort in kvmessages: %{public}s", it->second.port->name());
                return;
            }
        }
        auto port = msgport::LocalPort::create(
            name, [this](std::int32_t msgid, const std::string& data) { return onAnswer(msgid, data); },
            answerQueue());
        if (!port) {
            messageLogger()("failed to create rPort in kvmessages: %{public}s", name);
            return;
        }
        std::uint64_t id;
        {
            std::lock_guard<std::mutex> lock(mutex);
            id = ++serial;
            remoteMachPorts[domain] = ReplyEntry{port, id};
        }
        messageLogger()("Created rPort in kvmessages: %{public}s", name);
        port->set_invalidation_callback([this, id] {
            messageLogger()("INVALIDATE PORT2");
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = remoteMachPorts.begin(); it != remoteMachPorts.end();) {
                it = it->second.serial == id ? remoteMachPorts.erase(it) : std::next(it);
            }
        });
    }

    // An answer on a reply port (the answer queue).
    msgport::ReplyData onAnswer(std::int32_t msgid, const std::string& data) {
        std::shared_ptr<Slot> slot;
        bool start = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = completionBlocks.find(msgid);
            if (it == completionBlocks.end() || it->second->done) return std::string("canceled");
            slot = it->second;
            slot->answers.push_back(data);
            if (!slot->draining) start = slot->draining = true;
        }
        if (start) {
            dispatch::global_queue(dispatch::Priority::background).async([this, msgid, slot] { drain(msgid, slot); });
        }
        return std::nullopt;
    }

    void drain(std::int32_t msgid, const std::shared_ptr<Slot>& slot) {
        for (;;) {
            std::string text;
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (slot->answers.empty() && slot->failPending && !slot->done) {
                    auto req = slot->req;
                    retireLocked(msgid, slot);
                    lock.unlock();
                    if (req) deliverFail(req, noPortError());
                    return;
                }
                if (slot->answers.empty()) {
                    slot->draining = false;
                    return;
                }
                text = std::move(slot->answers.front());
                slot->answers.pop_front();
            }
            if (slot->fn(text, std::nullopt) != 0) continue;
            std::lock_guard<std::mutex> lock(mutex);
            retireLocked(msgid, slot);
            return;
        }
    }

    void retireLocked(std::int32_t msgid, const std::shared_ptr<Slot>& slot) {
        slot->done = true;
        slot->answers.clear();
        slot->draining = false;
        auto it = completionBlocks.find(msgid);
        if (it != completionBlocks.end() && it->second == slot) completionBlocks.erase(it);
    }

    // Hands an error to a request's completion where its answers would go.
    static void deliverFail(const std::shared_ptr<Request>& req, const KvError& error) {
        if (!req->fail) return;
        auto fail = req->fail;
        if (req->mainDelivery) {
            dispatch::main_queue().async([fail, error] { fail(error); });
        } else {
            dispatch::global_queue(dispatch::Priority::background).async([fail, error] { fail(error); });
        }
    }

    // Registers the slot under a fresh id and sends one way.
    void sendNow(const std::shared_ptr<Request>& req, const RemotePortPtr& port, const std::string& payload) {
        auto slot = std::make_shared<Slot>();
        slot->fn = req->slot;
        slot->req = req;
        std::int32_t id;
        {
            std::lock_guard<std::mutex> lock(mutex);
            id = takeIdLocked();
            for (const auto& [domain, entry] : machPorts) {
                if (entry.port == port) slot->portSerial = entry.serial;
            }
            completionBlocks[id] = slot;
        }
        auto result = static_cast<int>(port->send(id, payload, kSendTimeout));
        if (result >= 0) return;
        if (req->onSendFailed) req->onSendFailed(result);
        // Nothing will answer this id: complete the request with the error of
        // an unreachable engine instead of leaving its caller waiting.
        {
            std::lock_guard<std::mutex> lock(mutex);
            retireLocked(id, slot);
        }
        deliverFail(req, noPortError());
    }

    void submit(Request request, KvMessages& self) {
        auto req = std::make_shared<Request>(std::move(request));
        self.port(req->domain, [this, req](RemotePortPtr port) {
            if (!port) {
                if (req->onNoPort) req->onNoPort();
                deliverFail(req, noPortError());
                return;
            }
            if (req->onPort) req->onPort();
            std::optional<std::string> payload = req->raw ? req->raw : serialise(req->body);
            if (!payload) {
                messageLogger()("request not serialisable: %{public}s", req->body.value("command", std::string()));
                deliverFail(req, KvError{kKvMessagesErrorDomain, kRequestNotSerialisableCode});
                return;
            }
            if (req->fromMain) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (!req->directUnlessQueued || mainSendsWaiting > 0) ++mainSendsWaiting;
                    else req->fromMain = false;
                }
            }
            if (req->fromMain) {
                dispatch::main_queue().async([this, req, port, p = std::move(*payload)] {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        --mainSendsWaiting;
                    }
                    sendNow(req, port, p);
                });
            } else {
                sendNow(req, port, *payload);
            }
        });
    }
};

// ---------------------------------------------------------------------------
// Slot functions and error completions of the operations.

namespace {

// Calls the completion on the main queue and is done.
SlotFn mainSlot(KvMessages::TextCompletion completion) {
    return [completion](const std::string& text, const KvMessages::Error& error) {
        dispatch::main_queue().async([completion, text, error] { completion(text, error); });
        return 0;
    };
}

// Calls the completion where the answer is delivered and is done.
SlotFn directSlot(KvMessages::TextCompletion completion) {
    return [completion](const std::string& text, const KvMessages::Error& error) {
        completion(text, error);
        return 0;
    };
}

std::function<void(const KvError&)> textFail(KvMessages::TextCompletion completion) {
    return [completion](const KvError& error) { completion(std::string(), error); };
}

}  // namespace

// ---------------------------------------------------------------------------

KvMessages::KvMessages() : impl_(std::make_unique<Impl>()) { launchTest(); }

KvMessages::~KvMessages() = default;

KvMessages& KvMessages::sharedInstance() {
    // Made once, safely against concurrent first use, and never destroyed:
    // answers and invalidations may still arrive while the process ends.
    static KvMessages* instance = new KvMessages();
    return *instance;
}

std::string KvMessages::kvMessagesName() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->kind;
}

void KvMessages::setKvMessagesName(std::string name) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->kind = std::move(name);
}

std::string KvMessages::serverPortName(const std::string& domain) {
    return std::string(msgport::group_prefix()) + ".com.kestrune.kvserver." + domain;
}

std::string KvMessages::replyPortName(const std::string& kind, const std::string& domain) {
    return std::string(msgport::group_prefix()) + ".com.kestrune." + kind + "." + domain;
}

void KvMessages::port(const std::string& domain, PortCompletion then) {
    if (auto cached = impl_->cachedPort(domain)) {
        then(cached);
        return;
    }
    impl_->lookupAsync(domain, std::move(then));
}

KvMessages::RemotePortPtr KvMessages::port(const std::string& domain) {
    if (auto cached = impl_->cachedPort(domain)) return cached;
    auto result = std::make_shared<RemotePortPtr>();
    auto done = std::make_shared<dispatch::Semaphore>();
    impl_->lookupAsync(domain, [result, done](RemotePortPtr found) {
        *result = std::move(found);
        done->signal();
    });
    // Once waits are cancelled the process is stopping, and its queues may
    // drop the lookup unrun, which would leave this wait (and the exit that
    // joins this thread) hanging: the flag is looked at between waits.
    while (!done->wait_for(std::chrono::milliseconds(200))) {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->waitsCancelled) return nullptr;
    }
    return *result;
}

void KvMessages::setWaitAfterPortLoss(bool wait) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->waitAfterLoss = wait;
}

void KvMessages::setLookupWaitsCancelled(bool cancelled) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->waitsCancelled = cancelled;
}

std::int32_t KvMessages::nextMessageIdentifier() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->messageIdentifier;
}

std::size_t KvMessages::pendingRequests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->completionBlocks.size();
}

// ---------------------------------------------------------------------------
// File Provider item requests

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
    const long long seconds = mtime ? secondsSince1970(*mtime) : 0;
    Impl::Request r;
    r.domain = domain;
    r.body = {{"command", "uploadItemAtPath"},
              {"path", atPath},
              {"parentID", parentID},
              {"name", name},
              {"mtime", std::to_string(seconds)}};
    r.slot = [completion](const std::string& text, const Error& error) {
        return completion(std::optional<std::string>(text), error);
    };
    r.fail = [completion](const KvError& error) { (void)completion(std::nullopt, error); };
    r.onPort = [atPath, seconds] { messageLogger()("uploadItem with mtime %{public}s, %{public}ld", atPath, seconds); };
    r.onSendFailed = [](int result) { messageLogger()("uploadItem %{public}ld", result); };
    impl_->submit(std::move(r), *this);
}

void KvMessages::enumerateChanges(const std::string& /*fromAnchorJSON*/, const std::string& withID,
                                  const std::string& domain, TextCompletion completion) {
    Impl::Request r;
    r.domain = domain;
    r.body = {{"command", "enumerateDeletedJSON"}, {"identifier", mapRoot(withID)}};
    r.slot = directSlot(completion);
    r.fail = textFail(completion);
    r.fromMain = true;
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
    r.slot = [completion, itemID](const std::string& text, const Error& error) {
        messageLogger()("enumerateItemsJSON completion block %{public}s", itemID);
        completion(text, error);
        return 0;
    };
    r.fail = textFail(completion);
    r.fromMain = true;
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
    if (identifier.empty()) r.onPort = [] { messageLogger()("nil"); };
    r.onSendFailed = [](int result) { messageLogger()("itemJSON couldn't send %{public}d", result); };
    impl_->submit(std::move(r), *this);
}

void KvMessages::fetchItem(const std::string& identifier, const std::string& toFolder, const std::string& domain,
                           ReturningCompletion completion) {
    Impl::Request r;
    r.domain = domain;
    r.body = {{"command", "fetchItem"}, {"identifier", mapRoot(identifier)}, {"toFolder", toFolder}};
    r.slot = [completion](const std::string& text, const Error& error) { return completion(text, error); };
    r.fail = [completion](const KvError& error) { (void)completion(std::string(), error); };
    r.fromMain = true;
    r.directUnlessQueued = true;
    impl_->submit(std::move(r), *this);
}

void KvMessages::deleteItem(const std::string& identifier, bool recursive, const std::string& domain,
                            ErrorReturningCompletion completion) {
    // The engine answers a deletion only in the reply to the request itself
    // ("ok" or "error"), so this request waits for that reply, on a
    // connection of its own and off the calling thread, and completes once.
    nlohmann::json body = {
        {"command", "deleteItem"}, {"identifier", identifier}, {"recursive", recursive ? "true" : "false"}};
    auto fail = [completion](const KvError& error) {
        dispatch::global_queue(dispatch::Priority::background).async([completion, error] { (void)completion(error); });
    };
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
            std::lock_guard<std::mutex> lock(impl_->mutex);
            id = impl_->takeIdLocked();
        }
        dispatch::global_queue(dispatch::Priority::background).async([id, domain, completion, p = *payload] {
            auto connection = msgport::RemotePort::open(serverPortName(domain));
            if (!connection) {
                messageLogger()("deleteItem couldn't send %{public}d",
                                static_cast<int>(msgport::SendResult::is_invalid));
                (void)completion(noPortError());
                return;
            }
            msgport::ReplyData reply;
            auto result = connection->send_request(id, p, kSendTimeout, kDeleteAnswerTimeout, reply);
            connection->invalidate();
            if (static_cast<int>(result) < 0) {
                messageLogger()("deleteItem couldn't send %{public}d", static_cast<int>(result));
                (void)completion(noPortError());
                return;
            }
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
    r.raw = "deletedItemIDs:" + identifier;
    r.slot = [completion](const std::string& text, const Error& error) {
        std::puts("in completion block");
        std::fflush(stdout);
        completion(std::optional<std::string>(text), error);
        return 0;
    };
    r.fail = [completion](const KvError& error) { completion(std::string(), error); };
    impl_->submit(std::move(r), *this);
}

void KvMessages::updateItem(const std::string& identifier, const std::string& parentID, const std::string& name,
                            std::optional<Date> mtime, const std::string& domain,
                            OptionalTextReturningCompletion completion, std::optional<int> mode) {
    Impl::Request r;
    r.domain = domain;
    r.body = {{"command", "updateItem"}, {"identifier", identifier}, {"parentID", parentID}, {"name", name}};
    if (mtime) r.body["mtime"] = secondsSince1970(*mtime);
    if (mode) r.body["mode"] = *mode;
    r.slot = [completion](const std::string& text, const Error& error) {
        return completion(std::optional<std::string>(text), error);
    };
    r.fail = [completion](const KvError& error) { (void)completion(std::string(), error); };
    r.fromMain = true;
    r.onSendFailed = [](int result) { messageLogger()("updateItem couldn't send %{public}d", result); };
    impl_->submit(std::move(r), *this);
}

void KvMessages::recieveMessage(const std::optional<std::string>& /*message*/) {
    std::puts("message");
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Bucket settings, object, key and service requests: one answer each.

namespace {

enum class Delivery { main, direct };

}  // namespace

// One request with one answer: a main-queue slot or a direct slot.
static void simpleRequest(KvMessages& self, KvMessages::Impl& impl, const std::string& domain, nlohmann::json body,
                          const KvMessages::TextCompletion& completion, Delivery delivery) {
    KvMessages::Impl::Request r;
    r.domain = domain;
    r.body = std::move(body);
    r.slot = delivery == Delivery::main ? mainSlot(completion) : directSlot(completion);
    r.fail = textFail(completion);
    r.mainDelivery = delivery == Delivery::main;
    impl.submit(std::move(r), self);
}

void KvMessages::getACL(const std::string& identifier, const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain, (nlohmann::json{{"command", "getACL"}, {"identifier", mapRoot(identifier)}}),
                  completion, Delivery::main);
}

KvMessages::Error KvMessages::getBuckets(const std::string& domain, TextCompletion completion) {
    auto req = std::make_shared<Impl::Request>();
    req->domain = domain;
    req->body = {{"command", "getBuckets"}};
    req->slot = mainSlot(completion);
    req->fail = textFail(completion);
    req->mainDelivery = true;
    auto send = [this, req](const RemotePortPtr& server) {
        if (auto payload = serialise(req->body)) impl_->sendNow(req, server, *payload);
    };
    if (auto cached = impl_->cachedPort(domain)) {
        send(cached);
        return std::nullopt;
    }
    dispatch::global_queue(dispatch::Priority::default_).async([this, domain, send, req] {
        for (int attempt = 0; attempt < kGetBucketsAttempts; ++attempt) {
            if (auto server = port(domain)) {
                send(server);
                return;
            }
            // A process that is stopping asks no more: its exit waits for this
            // block, which would otherwise pause through every attempt.
            if (impl_->lookupWaitsCancelled()) break;
            orbisk::clock().sleep_for(kGetBucketsPause);
        }
        messageLogger()("getBuckets no port %{public}s", domain);
        Impl::deliverFail(req, noPortError());
    });
    return std::nullopt;
}

void KvMessages::getBucketPolicy(const std::string& identifier, const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "getBucketPolicy"}, {"identifier", mapRoot(identifier)}}), completion,
                  Delivery::main);
}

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

void KvMessages::getObjectURL(const std::string& identifier, const std::string& expiration, const std::string& domain,
                              TextCompletion completion) {
    simpleRequest(
        *this, *impl_, domain,
        (nlohmann::json{{"command", "getObjectURL"}, {"identifier", mapRoot(identifier)}, {"expiration", expiration}}),
        completion, Delivery::main);
}

void KvMessages::initiateGlacierRestore(const std::string& identifier, const std::string& tier, const std::string& days,
                                        const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "initiateGlacierRestore"},
                                  {"identifier", mapRoot(identifier)},
                                  {"tier", tier},
                                  {"days", days}}),
                  completion, Delivery::main);
}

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

void KvMessages::setObjectACL(const std::string& identifier, const nlohmann::json& owner, const nlohmann::json& grants,
                              const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain,
                  (nlohmann::json{{"command", "setObjectACL"},
                                  {"identifier", mapRoot(identifier)},
                                  {"owner", owner},
                                  {"grants", grants}}),
                  completion, Delivery::direct);
}

void KvMessages::listKMS(const std::string& identifier, const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain, (nlohmann::json{{"command", "listKMS"}, {"identifier", identifier}}),
                  completion, Delivery::main);
}

void KvMessages::listKMSKeys(const std::string& identifier, const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain, (nlohmann::json{{"command", "listKMSKeys"}, {"identifier", identifier}}),
                  completion, Delivery::direct);
}

void KvMessages::shutdown(const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain, (nlohmann::json{{"command", "shutdown"}}), completion, Delivery::direct);
}

void KvMessages::status(const std::string& domain, TextCompletion completion) {
    simpleRequest(*this, *impl_, domain, (nlohmann::json{{"command", "status"}}), completion, Delivery::direct);
}

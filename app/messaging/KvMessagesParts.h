// The inside of the messaging client that its source files share: the
// limits of lookups and sends, the helpers of its requests and their slot
// functions (defined in KvMessages.cpp), and the client's tables with their
// lookup, answer routing and send (KvMessages::Impl). Only the client's own
// files in this folder include it.
//
// Locks: Impl::mutex guards every table of the client and a slot's queue of
// answers. It is never held while a port is opened, made or sent on, nor
// while a completion, slot function or lookup continuation runs.
#pragma once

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

#include "app/messaging/KvMessages.h"

namespace dispatch = orbisk::dispatch;
namespace msgport = orbisk::msgport;
namespace workspace = orbisk::workspace;
using namespace std::chrono_literals;

namespace kvmessages_parts {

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

const orbisk::oslog::Logger& messageLogger();
std::string mapRoot(const std::string& identifier);
long long secondsSince1970(KvMessages::Date date);
std::optional<std::string> serialise(const nlohmann::json& body);
extern std::atomic<bool> launchFailed;
void launchTest();

}  // namespace kvmessages_parts

using SlotFn = std::function<int(const std::string& text, const KvMessages::Error& error)>;

namespace kvmessages_parts {

SlotFn mainSlot(KvMessages::TextCompletion completion);
SlotFn directSlot(KvMessages::TextCompletion completion);
std::function<void(const KvError&)> textFail(KvMessages::TextCompletion completion);

}  // namespace kvmessages_parts

using namespace kvmessages_parts;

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
        // Its answers go to its slot on the thread that takes them from the
        // reply port, without a hop through a global queue: only for a slot
        // that does little and never waits (a fetch's completion), as the
        // answers of other requests wait behind it.
        bool answersWhereTaken = false;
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
        // The reply port hands the engine's answers over on its own I/O
        // thread, in order and never behind the main queue's work: taking an
        // answer only queues it for its request, whose completion then runs
        // where the request asked (the main queue, or the global queue), or
        // on that thread for a request whose answers go where they are taken.
        auto port = msgport::LocalPort::create(
            name, [this](std::int32_t msgid, std::string& data) { return onAnswer(msgid, data); },
            msgport::io_thread_queue());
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

    // An answer on a reply port (its I/O thread), moved into its slot.
    msgport::ReplyData onAnswer(std::int32_t msgid, std::string& data) {
        std::shared_ptr<Slot> slot;
        bool start = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = completionBlocks.find(msgid);
            if (it == completionBlocks.end() || it->second->done) return std::string("canceled");
            slot = it->second;
            slot->answers.push_back(std::move(data));
            if (!slot->draining) start = slot->draining = true;
        }
        if (start && slot->req && slot->req->answersWhereTaken) {
            drain(msgid, slot);
        } else if (start) {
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

namespace kvmessages_parts {

enum class Delivery { main, direct };

void simpleRequest(KvMessages& self, KvMessages::Impl& impl, const std::string& domain, nlohmann::json body,
                   const KvMessages::TextCompletion& completion, Delivery delivery);

}  // namespace kvmessages_parts

// KvMessages: port lookup with its wait and the application launch, the reply
// ports, message ids, and the helpers and slot functions that every request
// uses. The requests are in KvMessagesItems.cpp (File Provider items),
// KvMessagesBuckets.cpp (bucket settings) and KvMessagesObjects.cpp (objects,
// keys and the service); the tables and their lock in KvMessagesParts.h.
#include "app/messaging/KvMessages.h"

#include "app/messaging/KvMessagesParts.h"

namespace kvmessages_parts {

const orbisk::oslog::Logger& messageLogger() {
    static const orbisk::oslog::Logger logger("com.kestrune.orbisk", "KestruneFileProvider");
    return logger;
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

// Slot functions and error completions of the operations.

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

// One request with one answer: a main-queue slot or a direct slot.
void simpleRequest(KvMessages& self, KvMessages::Impl& impl, const std::string& domain, nlohmann::json body,
                   const KvMessages::TextCompletion& completion, Delivery delivery) {
    KvMessages::Impl::Request r;
    r.domain = domain;
    r.body = std::move(body);
    r.slot = delivery == Delivery::main ? mainSlot(completion) : directSlot(completion);
    r.fail = textFail(completion);
    r.mainDelivery = delivery == Delivery::main;
    impl.submit(std::move(r), self);
}

}  // namespace kvmessages_parts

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

// The process's KvMessages behind the extension's client interface.
#include <memory>

#include "app/messaging/KvMessages.h"
#include "fileprovider/KvClient.h"

namespace orbisk::kestrune {

namespace {

// Each call of the extension's client interface goes straight to the one shared KvMessages, and
// its reply comes back through a small lambda that turns the KvMessages error into the interface's
// own type. Arguments and reply texts pass through unchanged; an error keeps its domain and code,
// and no error becomes an empty optional. An error whose code is 0 is still an error, so callers
// must test for presence, not for the code. The adapter holds no state of its own.
KvClientResult convert(const KvMessages::Error& e) {
    if (!e) return std::nullopt;
    return KvClientError{e->domain, e->code};
}

class KvMessagesClient final : public KvClient {
public:
    void setKvMessagesName(const std::string& name) override { km().setKvMessagesName(name); }
    // The port itself stays behind the interface; callers learn just whether one was found.
    bool port(const std::string& domain) override { return km().port(domain) != nullptr; }
    void itemJSON(const std::string& identifier, const std::string& domain, TextCompletion completion) override {
        km().itemJSON(identifier, domain,
                      [completion](const std::string& t, const KvMessages::Error& e) { completion(t, convert(e)); });
    }
    void enumerateItemsJSON(const std::string& itemID, const std::string& from, const std::string& domain,
                            TextCompletion completion) override {
        // The completion is captured by copy, so the handler stays valid if the reply comes after
        // this call has returned.
        km().enumerateItemsJSON(itemID, from, domain, [completion](const std::string& t, const KvMessages::Error& e) {
            completion(t, convert(e));
        });
    }
    void enumerateChanges(const std::string& anchor, const std::string& withID, const std::string& domain,
                          TextCompletion completion) override {
        km().enumerateChanges(anchor, withID, domain, [completion](const std::string& t, const KvMessages::Error& e) {
            completion(t, convert(e));
        });
    }
    void fetchItem(const std::string& identifier, const std::string& toFolder, const std::string& domain,
                   ReturningCompletion completion) override {
        km().fetchItem(identifier, toFolder, domain, [completion](const std::string& t, const KvMessages::Error& e) {
            // The handler's int must be passed back, since it tells KvMessages whether more
            // messages are due.
            return completion(t, convert(e));
        });
    }
    void uploadItem(const std::string& atPath, const std::string& parentID, const std::string& name,
                    std::optional<Date> mtime, const std::string& domain,
                    OptionalTextReturningCompletion completion) override {
        km().uploadItem(atPath, parentID, name, mtime, domain,
                        [completion](const std::optional<std::string>& t, const KvMessages::Error& e) {
                            // The text stays optional, so a missing text remains distinct from an
                            // empty one.
                            return completion(t, convert(e));
                        });
    }
    void updateItem(const std::string& identifier, const std::string& parentID, const std::string& name,
                    std::optional<Date> mtime, std::optional<int> mode, const std::string& domain,
                    OptionalTextReturningCompletion completion) override {
        // KvMessages takes the mode after the completion, unlike this interface, so the arguments
        // change order here.
        km().updateItem(
            identifier, parentID, name, mtime, domain,
            [completion](const std::optional<std::string>& t, const KvMessages::Error& e) {
                return completion(t, convert(e));
            },
            mode);
    }
    void deleteItem(const std::string& identifier, bool recursive, const std::string& domain,
                    ErrorReturningCompletion completion) override {
        km().deleteItem(identifier, recursive, domain,
                        [completion](const KvMessages::Error& e) { return completion(convert(e)); });
    }

private:
    static KvMessages& km() { return KvMessages::sharedInstance(); }
};

} // namespace

std::shared_ptr<KvClient> sharedKvMessagesClient() {
    // Built on the first call, once even if threads race, and then shared by all callers.
    static auto client = std::make_shared<KvMessagesClient>();
    return client;
}

} // namespace orbisk::kestrune

// The messaging-client calls the extension makes, as an interface: the
// process's KvMessages in the program, a scriptable fake in tests. The shapes
// are KvMessages's own: reply handlers get the engine's text and an optional
// error, and those that return an int say 1 while more messages are due.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orbisk::kestrune {

struct KvClientError {
    std::string domain;
    int code = 0;
};
using KvClientResult = std::optional<KvClientError>;

class KvClient {
public:
    using Date = std::chrono::system_clock::time_point;
    using TextCompletion = std::function<void(const std::string& text, const KvClientResult& error)>;
    using ReturningCompletion = std::function<int(const std::string& text, const KvClientResult& error)>;
    using OptionalTextReturningCompletion =
        std::function<int(const std::optional<std::string>& text, const KvClientResult& error)>;
    using ErrorReturningCompletion = std::function<int(const KvClientResult& error)>;

    virtual ~KvClient() = default;
    virtual void setKvMessagesName(const std::string& name) = 0;
    // Looks for the drive's server port (may wait); true when found.
    virtual bool port(const std::string& domain) = 0;
    virtual void itemJSON(const std::string& identifier, const std::string& domain, TextCompletion completion) = 0;
    virtual void enumerateItemsJSON(const std::string& itemID, const std::string& from, const std::string& domain,
                                    TextCompletion completion) = 0;
    virtual void enumerateChanges(const std::string& fromAnchorJSON, const std::string& withID,
                                  const std::string& domain, TextCompletion completion) = 0;
    virtual void fetchItem(const std::string& identifier, const std::string& toFolder, const std::string& domain,
                           ReturningCompletion completion) = 0;
    virtual void uploadItem(const std::string& atPath, const std::string& parentID, const std::string& name,
                            std::optional<Date> mtime, const std::string& domain,
                            OptionalTextReturningCompletion completion) = 0;
    // See KvMessages::updateItem.
    virtual void updateItem(const std::string& identifier, const std::string& parentID, const std::string& name,
                            std::optional<Date> mtime, std::optional<int> mode, const std::string& domain,
                            OptionalTextReturningCompletion completion) = 0;
    virtual void deleteItem(const std::string& identifier, bool recursive, const std::string& domain,
                            ErrorReturningCompletion completion) = 0;
};

// The process's KvMessages behind the interface (null when the program was
// built without the messaging client).
std::shared_ptr<KvClient> sharedKvMessagesClient();

} // namespace orbisk::kestrune

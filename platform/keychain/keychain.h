// Generic-password items keyed by (service, account): the Secret Service
// (libsecret, attributes "service" and "account") for programs, the same
// reached through a short-lived process for a long-running one that should not
// keep libsecret and GLib loaded, an in-memory store for unit tests. Secrets
// are never written to a file in the clear.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace orbisk::keychain {

enum Status : int {
    kOk = 0,
    kFailure = -1,  // the store could not be reached or refused the call
    kNotFound = -2, // no item with this service and account
};

class Store {
public:
    virtual ~Store() = default;
    virtual Status find(const std::string& service, const std::string& account, std::string* secret) = 0;
    // Replaces the secret of an existing item; never creates one.
    virtual Status update(const std::string& service, const std::string& account, const std::string& secret) = 0;
    // Creates the item or replaces its secret.
    virtual Status add(const std::string& service, const std::string& account, const std::string& secret) = 0;
    virtual Status remove(const std::string& service, const std::string& account) = 0;
    // Starts connecting to the store in the background, so that the first
    // call finds the connection made; that call waits for it. Stores that
    // need no connection do nothing.
    virtual void prepare() {}
};

// The Secret Service through libsecret.
std::unique_ptr<Store> make_secret_service_store();

// Each call runs `program` once with the single argument kProcessStoreArgument,
// over a socket given as its standard input and output; that program answers
// with serve_process_store_request. The caller's process never loads the
// Secret Service library nor starts its threads: their memory goes with the
// short-lived process. A program that cannot be run makes the call fail.
std::unique_ptr<Store> make_process_store(const std::string& program);
inline constexpr const char* kProcessStoreArgument = "--keychain-request";
// Answers one request of a process store, read from `in` until its end, with
// this process's default_store(), on `out`; the exit status of the process.
int serve_process_store_request(int in, int out);

// Items held in memory, for unit tests.
class MemoryStore final : public Store {
public:
    Status find(const std::string& service, const std::string& account, std::string* secret) override;
    Status update(const std::string& service, const std::string& account, const std::string& secret) override;
    Status add(const std::string& service, const std::string& account, const std::string& secret) override;
    Status remove(const std::string& service, const std::string& account) override;

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

// The process store: the Secret Service unless a test installed another.
Store& default_store();
// Starts connecting the process store in the background (Store::prepare), so
// that a program's first item read does not wait for the connection; called
// as early as the program starts. Does nothing when a test installed a store.
void prepare_default_store();
// Installs a store (null restores the Secret Service); the caller keeps it alive.
void set_default_store(Store* store);

} // namespace orbisk::keychain

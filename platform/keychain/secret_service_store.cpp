// The keychain on the Secret Service (libsecret): generic passwords are items
// with the string attributes "service" and "account". The connection to the
// service (the session bus, the service object and its encrypted session) can
// be made ahead on a thread of its own; every call waits for that first.
// Built as a library of its own, liborbisk_keychain_secret.so, that the
// keychain loads on first use (keychain.cpp): a process that never reads the
// keychain loads neither libsecret nor GLib and starts none of their threads.
#include "platform/keychain/keychain.h"

#include <future>
#include <mutex>

#include <libsecret/secret.h>
// The backend interface (stable since libsecret 0.19) has its own header,
// which secret.h of the 0.20 releases does not include.
#define __SECRET_INSIDE_HEADER__
#include <libsecret/secret-backend.h>
#undef __SECRET_INSIDE_HEADER__

namespace orbisk::keychain {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.orbisk.GenericPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// Attribute values and the label are D-Bus strings: valid UTF-8 without NUL
// bytes. Anything else would be cut short (and name another item) or be
// refused by libsecret with a critical warning and no error.
bool is_text(const std::string& s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

bool valid_key(const std::string& service, const std::string& account) {
    return is_text(service) && is_text(account);
}

// Makes libsecret's shared backend (the service object with its encrypted
// session open), the one its password calls take, on a main context of this
// thread's own. A service that cannot be reached leaves nothing behind: the
// calls then try again and report the failure.
SecretBackend* open_backend() {
    struct Wait {
        bool done = false;
        SecretBackend* backend = nullptr;
    } wait;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    secret_backend_get(
        SECRET_BACKEND_OPEN_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            GError* error = nullptr;
            w->backend = secret_backend_get_finish(result, &error);
            if (error != nullptr) g_error_free(error);
            w->done = true;
        },
        &wait);
    while (!wait.done) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return wait.backend;
}

class SecretServiceStore final : public Store {
public:
    ~SecretServiceStore() override {
        connected();
        if (backend_ != nullptr) g_object_unref(backend_);
    }

    void prepare() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (prepared_) return;
        prepared_ = true;
        // The thread ends by itself after one connection attempt, bounded by
        // D-Bus's call time-out; connected() joins it.
        connecting_ = std::async(std::launch::async, open_backend);
    }

    Status find(const std::string& service, const std::string& account, std::string* secret) override {
        connected();
        if (!valid_key(service, account)) return kFailure;
        GError* error = nullptr;
        // The binary lookup returns the stored bytes with their length, so a
        // secret with a NUL byte comes back whole.
        SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                                "account", account.c_str(), nullptr);
        if (error != nullptr) {
            g_error_free(error);
            if (value != nullptr) secret_value_unref(value);
            return kFailure;
        }
        if (value == nullptr) return kNotFound;
        gsize length = 0;
        const gchar* data = secret_value_get(value, &length);
        secret->assign(data, length);
        secret_value_unref(value);
        return kOk;
    }

    Status update(const std::string& service, const std::string& account, const std::string& secret) override {
        std::string current;
        const Status st = find(service, account, &current);
        if (st != kOk) return st;
        return add(service, account, secret) == kOk ? kOk : kFailure;
    }

    Status add(const std::string& service, const std::string& account, const std::string& secret) override {
        connected();
        if (!valid_key(service, account)) return kFailure;
        GError* error = nullptr;
        const std::string label = service + " (" + account + ")";
        // Stored with its length: the text call would cut the secret at its
        // first NUL byte and still report success. Secrets that are text keep
        // the "text/plain" type that other Secret Service tools expect.
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                              is_text(secret) ? "text/plain" : "application/octet-stream");
        const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                                  value, nullptr, &error, "service", service.c_str(),
                                                                  "account", account.c_str(), nullptr);
        secret_value_unref(value);
        if (error != nullptr) {
            g_error_free(error);
            return kFailure;
        }
        return stored ? kOk : kFailure;
    }

    Status remove(const std::string& service, const std::string& account) override {
        connected();
        if (!valid_key(service, account)) return kFailure;
        GError* error = nullptr;
        const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                            "account", account.c_str(), nullptr);
        if (error != nullptr) {
            g_error_free(error);
            return kFailure;
        }
        return removed ? kOk : kNotFound;
    }

private:
    // Waits for a connection started by prepare(): a call made meanwhile
    // would otherwise make a second service object and session of its own.
    void connected() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connecting_.valid()) backend_ = connecting_.get();
    }

    std::mutex mutex_;  // guards the fields below; held while waiting for the connection
    bool prepared_ = false;
    std::future<SecretBackend*> connecting_;
    SecretBackend* backend_ = nullptr;  // keeps the shared backend for the store's life
};

} // namespace

} // namespace orbisk::keychain

// The one symbol the keychain looks up in this library; the caller owns the store.
extern "C" __attribute__((visibility("default"))) orbisk::keychain::Store* orbisk_keychain_secret_service_store() {
    return new orbisk::keychain::SecretServiceStore();
}

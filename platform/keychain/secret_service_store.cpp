// The keychain on the Secret Service (libsecret): generic passwords are items
// with the string attributes "service" and "account".
#include "platform/keychain/keychain.h"

#include <libsecret/secret.h>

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

class SecretServiceStore final : public Store {
public:
    Status find(const std::string& service, const std::string& account, std::string* secret) override {
        GError* error = nullptr;
        gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
        if (error != nullptr) {
            g_error_free(error);
            return kFailure;
        }
        if (found == nullptr) return kNotFound;
        *secret = found;
        secret_password_free(found);
        return kOk;
    }

    Status update(const std::string& service, const std::string& account, const std::string& secret) override {
        std::string current;
        const Status st = find(service, account, &current);
        if (st != kOk) return st;
        return add(service, account, secret) == kOk ? kOk : kFailure;
    }

    Status add(const std::string& service, const std::string& account, const std::string& secret) override {
        GError* error = nullptr;
        const std::string label = service + " (" + account + ")";
        const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                           secret.c_str(), nullptr, &error, "service",
                                                           service.c_str(), "account", account.c_str(), nullptr);
        if (error != nullptr) {
            g_error_free(error);
            return kFailure;
        }
        return stored ? kOk : kFailure;
    }

    Status remove(const std::string& service, const std::string& account) override {
        GError* error = nullptr;
        const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                            "account", account.c_str(), nullptr);
        if (error != nullptr) {
            g_error_free(error);
            return kFailure;
        }
        return removed ? kOk : kNotFound;
    }
};

} // namespace

std::unique_ptr<Store> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

} // namespace orbisk::keychain

// The mount's secret sources and the keyring offer (see mount_secret.h). The
// answer record is shared between the answer source (engine threads) and the
// entry, guarded by its own mutex.
#include "engine/mount_secret.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "core/logging.h"
#include "platform/keychain/keychain.h"

namespace kvfs_secret {

namespace {

// An option that is absent and one set to nothing both come back empty, so callers need only one
// test; find also leaves the const map without a new entry.
std::string value(const std::map<std::string, std::string>& options, const char* key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}

// Only the first character after blanks and tabs decides: "  Yes" is a yes, while an empty or
// blank answer is a no, as the [y/N] prompt promises.
bool yes(const std::string& answer) {
    const auto first = answer.find_first_not_of(" \t");
    return first != std::string::npos && (answer[first] == 'y' || answer[first] == 'Y');
}

} // namespace

// The lookup and the later save both take the service from here; if they differed, a kept secret
// would not be found at the next mount.
std::string keyring_service(const std::map<std::string, std::string>& options) {
    const std::string host = value(options, "host");
    return host.empty() ? value(options, "server") : host;
}

Stored find_stored(const std::map<std::string, std::string>& options) {
    Stored stored;
    if (const char* file = std::getenv(kSecretFileVariable); file != nullptr && *file != '\0') {
        std::ifstream in(file, std::ios::binary);
        std::string line;
        // A named file that fails ends the search with an error and the keyring is not tried. An
        // empty file fails here too, but one whose first line is blank yields an empty secret with
        // origin file.
        if (!in || !std::getline(in, line)) {
            stored.error = std::string("The secret file ") + file + " (named by " + kSecretFileVariable +
                           ") cannot be read";
            return stored;
        }
        // getline drops only the newline, so a file with "abc\r\n" would otherwise give a secret
        // ending in a carriage return.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        stored.origin = Origin::file;
        stored.secret = line;
        return stored;
    }
    const std::string account = value(options, "username");
    const std::string service = keyring_service(options);
    if (account.empty() || service.empty()) return stored;
    std::string secret;
    const auto status = orbisk::keychain::default_store().find(service, account, &secret);
    // A lookup that finds no item still counts as an answer; without an account or service no
    // lookup is made and this stays false.
    stored.keyring_answers = status != orbisk::keychain::kFailure;
    if (status == orbisk::keychain::kOk && !secret.empty()) {
        stored.origin = Origin::keyring;
        stored.secret = std::move(secret);
    } else if (status == orbisk::keychain::kFailure) {
        KVLOG("http") << "the keyring cannot be read; the secret is asked for";
    }
    return stored;
}

std::shared_ptr<Asked> install_answers(const Stored& stored, engine_answers::Source fallback) {
    struct State {
        std::mutex mutex;
        bool stored_used = false;
    };
    auto asked = std::make_shared<Asked>();
    auto state = std::make_shared<State>();
    const bool have_stored = stored.origin != Origin::none;
    // Copied because the installed source outlives this call and may outlive the caller's Stored.
    const std::string secret = stored.secret;
    engine_answers::set_source([asked, state, have_stored, secret, fallback](
                                   const engine_answers::Question& question) -> std::optional<std::string> {
        if (question.secret) {
            std::lock_guard<std::mutex> lock(state->mutex);
            // The stored secret is given once, so a repeated question reaches the fallback. The
            // lock ends with this block and is not held while a person types.
            if (have_stored && !state->stored_used) {
                state->stored_used = true;
                return secret;
            }
        }
        std::optional<std::string> answer =
            fallback ? fallback(question) : engine_answers::read_standard_input(question);
        if (question.secret && answer && !answer->empty()) {
            std::lock_guard<std::mutex> lock(state->mutex);
            // The stored secret returned earlier, so only fallback answers are recorded; a later
            // non-empty one replaces the last.
            asked->secret_typed = true;
            asked->secret = *answer;
        }
        return answer;
    });
    return asked;
}

std::string offer_to_keep(const std::map<std::string, std::string>& options, const std::string& secret, bool save,
                          bool ask) {
    const std::string account = value(options, "username");
    const std::string service = keyring_service(options);
    if (secret.empty() || account.empty() || service.empty()) return "";
    // With save set, the question is skipped and ask has no effect.
    if (!save) {
        if (!ask) return "";
        const std::string answer =
            engine_answers::read_line({false, "Keep the secret in the keyring for the next mount? [y/N] "});
        if (!yes(answer)) return "";
    }
    if (orbisk::keychain::default_store().add(service, account, secret) != orbisk::keychain::kOk)
        return "The keyring did not take the secret: it will be asked for again at the next mount.";
    return "The secret is kept in the keyring for " + account + " at " + service + ".";
}

} // namespace kvfs_secret

// The secret of a drive mounted with `kvfs --mount`: where it comes from, in
// order (a file named by ORBISK_SECRET_FILE, the keyring item the application
// keeps for the drive, the question on the terminal or standard input), and
// keeping a secret that was typed in the keyring once it has worked. The
// keyring item is the application's: service the drive's server, account its
// user. A secret never reaches a log or an output stream.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/answers.h"

namespace kvfs_secret {

// The variable that names a file whose first line is the drive's secret.
inline constexpr const char* kSecretFileVariable = "ORBISK_SECRET_FILE";

enum class Origin { none, file, keyring };

struct Stored {
    Origin origin = Origin::none;
    std::string secret;
    std::string error; // a secret file that was named but cannot be read
    bool keyring_answers = false; // a Secret Service answered the lookup
};

// The keyring item's service for a drive's options: its server.
std::string keyring_service(const std::map<std::string, std::string>& options);

// The secret from the file the variable names, else from the keyring item of
// the drive's server and user; none when neither holds one.
Stored find_stored(const std::map<std::string, std::string>& options);

// What the answers to the engine's questions were, as far as the mount needs.
struct Asked {
    bool secret_typed = false; // a person (or standard input) answered the secret question
    std::string secret;        // that answer
};

// Installs the process's answer source for the mount: the first question for
// a secret gets the stored secret when there is one; every other question
// goes to `fallback` (standard input when empty). The returned record fills
// in as questions are answered.
std::shared_ptr<Asked> install_answers(const Stored& stored, engine_answers::Source fallback);

// After a typed secret worked: keeps it in the keyring when `save` is set, or
// when `ask` is set and the person says yes. The sentence to show ("" when
// nothing was done).
std::string offer_to_keep(const std::map<std::string, std::string>& options, const std::string& secret, bool save,
                          bool ask);

} // namespace kvfs_secret

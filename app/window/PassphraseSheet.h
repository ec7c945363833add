// The key-passphrase sheet: shown while an engine waits for the passphrase
// of an SSH private key (Store.showPrompt), it names the key file of the
// request (Store.promptMessage), takes the passphrase in a masked field and
// answers through the application, which passes it to the engine.
//
// The passphrase being typed is held by the application delegate, emptied
// at each new request and at each answer, never kept in the Store (where any
// view could read it or offer it to the next request), never logged; a tree
// dump shows it masked. Closing the sheet any other way than Connect is
// Cancel, so an engine never waits for a sheet nobody sees.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/observable.h"
#include "platform/ui/view.h"

namespace orbisk::app {

// What the sheet needs of the application.
struct PassphrasePrompt {
    // The passphrase being typed.
    ui::Binding<std::string> entry;
    // Connect (the passphrase, and whether to keep it in the keychain) or
    // Cancel (none).
    std::function<void(std::optional<std::string> passphrase, bool keep)> answer;
};

// The key file a request "<drive id>:key_passphrase:<key file>" names: all
// of the text after ":key_passphrase:", colons included ("" without it).
std::string keyFileOfPrompt(const std::string& message);

// `content` with the sheet presented over it while the Store (from the
// environment) shows a prompt. Its "Save in Keychain" choice is kept from
// one request to the next while this view lives.
ui::Node withPassphraseSheet(ui::Node content, PassphrasePrompt prompt);

} // namespace orbisk::app

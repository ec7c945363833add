// The key-passphrase sheet of PassphraseSheet.h: a custom view that keeps
// the "Save in Keychain" choice and presents the sheet over its content.
#include "app/window/PassphraseSheet.h"

#include <string_view>

#include "app/connections/Store.h"
#include "app/window/TextControls.h"

namespace orbisk::app {

namespace {

// Both colons belong to the marker, so its length also tells where the key file begins.
constexpr const char* kKeyPassphrasePart = ":key_passphrase:";

struct PassphrasePresenter {
    ui::Node content;
    PassphrasePrompt prompt;

    ui::Node body(ui::Context& cx) const {
        using namespace ui;
        // Without a Store there is nothing to prompt for and the content is shown bare. Observing
        // the Store rebuilds this body when it announces a change, which is how the sheet appears
        // and goes.
        auto store = cx.environmentObject<Store>();
        if (!store) return content;
        cx.observe(store);
        const Binding<bool> save = cx.state(false).binding();
        // The closures hold the Store weakly, so the view tree does not prolong its life; each one
        // locks it again and copes with its absence.
        std::weak_ptr<Store> weak = store;
        const PassphrasePrompt p = prompt;
        // The setter never writes showPrompt itself: a close is turned into a Cancel answer.
        // Because it checks showPrompt first, a close that comes after the prompt has already
        // ended sends no second answer.
        Binding<bool> shown([weak] {
                                auto s = weak.lock();
                                return s && s->showPrompt;
                            },
                            [weak, p](bool v) {
                                auto s = weak.lock();
                                if (!v && s && s->showPrompt && p.answer) p.answer(std::nullopt, false);
                            });
        auto sheet = [weak, p, save] {
            // 350 by 150, taller only when a long key path needs more lines.
            Frame fixed;
            fixed.width = 350;
            fixed.min_height = 150;
            auto s = weak.lock();
            // With no request to name, an empty box of the same frame stands in for the form.
            if (!s || s->promptMessage.empty()) return VStack({}).frame(fixed).padding(20);
            Frame wide;
            wide.max_width = kInfinity;
            wide.alignment = Alignment::leading;
            Frame column;
            // The label and the empty view before the toggle share this width, which lines the
            // toggle up with the field.
            column.width = 80;
            column.alignment = Alignment::trailing;
            const std::string heading = "Enter the key passphrase for \"" + keyFileOfPrompt(s->promptMessage) + "\"";
            return VStack({Text(heading).frame(wide),
                           Spacer(),
                           HStack({Text("Passphrase").frame(column),
                                   view(CustomTextField{p.entry, "passphrase", true, true, "Passphrase"})}),
                           HStack({EmptyView().frame(column), Toggle("Save in Keychain", save)}).frame(wide),
                           Spacer(),
                           HStack({Button("Cancel",
                                          [p] {
                                              if (p.answer) p.answer(std::nullopt, false);
                                          }),
                                   Spacer(),
                                   Button("Connect",
                                          [p, save] {
                                              // Entry and choice are read at the click, not when
                                              // the sheet is built. An empty field is sent as an
                                              // empty string, which stays distinct from Cancel's
                                              // nullopt.
                                              if (p.answer) p.answer(p.entry.get(), save.get());
                                          })
                                       .default_action()})})
                .frame(fixed)
                .padding(20);
        };
        return Group({content}).sheet(shown, sheet);
    }
};

} // namespace

// For "d1:key_passphrase:/k/a:b" the first colon is at 2 and the marker is 16 long, so the text
// from 18, "/k/a:b", is returned. The marker must start at the first colon; a later one gives "".
std::string keyFileOfPrompt(const std::string& message) {
    // The drive id ends at the first ":"; the kind follows it.
    const auto at = message.find(':');
    const std::string_view part(kKeyPassphrasePart);
    if (at == std::string::npos || message.compare(at, part.size(), part) != 0) return {};
    return message.substr(at + part.size());
}

ui::Node withPassphraseSheet(ui::Node content, PassphrasePrompt prompt) {
    return ui::view(PassphrasePresenter{std::move(content), std::move(prompt)});
}

} // namespace orbisk::app

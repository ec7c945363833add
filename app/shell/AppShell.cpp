// The headless shell and the serial queue of the domain calls.
#include "app/shell/AppShell.h"

#include <deque>
#include <mutex>

namespace orbisk::app {

// Drives up to two headless hosts, the main window made here and the preferences window made on
// first use. Raising one resigns key on the other and records which was used last, which later
// decides what activation brings forward.
void HeadlessShell::createWindow(std::function<ui::Node()> root, const ui::WindowSpec& spec) {
    host_ = std::make_unique<ui::HeadlessHost>(queue_, std::move(root));
    host_->configure(spec);
    host_->hide();  // made, not shown
    shown_ = false;
}

void HeadlessShell::configureWindow(const ui::WindowSpec& spec) {
    if (!host_) return;
    // A window that was hidden is hidden again after the new spec, so reconfiguring does not bring
    // it up.
    const bool was = shown_;
    host_->configure(spec);
    if (!was) host_->hide();
}

void HeadlessShell::setTitle(const std::string& title, const std::string& subtitle) {
    if (host_) host_->set_title(title, subtitle);
}

void HeadlessShell::raiseWindow() {
    if (!host_) return;
    host_->raise();
    if (preferences_) preferences_->resign_key();
    preferencesUsedLast_ = false;
    shown_ = true;
    ++raises_;
}

void HeadlessShell::activateApplication() {
    if (windowIsKey() || (preferencesShown() && preferences_->is_key())) return;
    // With neither window key, preferences return only if used last and still shown; otherwise a
    // shown main window is raised, and a hidden one stays hidden.
    if (preferencesUsedLast_ && preferencesShown()) {
        preferences_->raise();
        if (host_) host_->resign_key();
    } else if (windowShown()) {
        raiseWindow();
    }
}

void HeadlessShell::hideWindow() {
    if (host_) host_->hide();
    shown_ = false;
}

void HeadlessShell::createStatusItem(const ui::StatusItemSpec& spec) {
    // Kept even without a host, so setTrayAvailable can apply it later.
    statusItem_ = spec;
    if (host_) host_->set_status_item(spec, trayAvailable_);
}

void HeadlessShell::setTrayAvailable(bool available) {
    trayAvailable_ = available;
    if (host_ && statusItem_) host_->set_status_item(*statusItem_, available);
}

void HeadlessShell::presentAlert(ui::AlertRequest request) {
    if (host_) host_->present_alert(std::move(request), true);
}

void HeadlessShell::showPreferencesWindow(std::function<ui::Node()> root, const ui::WindowSpec& spec) {
    // While this host exists, later calls ignore `root` and `spec` and just raise it.
    if (!preferences_) {
        preferences_ = std::make_unique<ui::HeadlessHost>(queue_, std::move(root));
        preferences_->configure(spec);
        ++preferencesMade_;
    }
    preferences_->raise();
    if (host_) host_->resign_key();
    preferencesUsedLast_ = true;
}

} // namespace orbisk::app

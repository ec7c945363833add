// What the application delegate needs from its surroundings, so the same
// delegate runs on the Qt host in the program and on the headless host in
// tests: the main window and status item (Shell), and the registered File
// Provider domains (DomainRegistry).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/domain_manager.h"
#include "platform/fileprovider/fileprovider.h"
#include "platform/ui/app.h"
#include "platform/ui/headless_host.h"

namespace orbisk::app {

class Shell {
public:
    virtual ~Shell() = default;
    // Makes the main window around `root`; it is not shown yet.
    virtual void createWindow(std::function<ui::Node()> root, const ui::WindowSpec& spec) = 0;
    // Replaces the window's description (the toolbar is attached this way).
    virtual void configureWindow(const ui::WindowSpec& spec) = 0;
    virtual void setTitle(const std::string& title, const std::string& subtitle) = 0;
    virtual void raiseWindow() = 0;  // shown in front, key window
    // Brings the application forward, as activating it does: its windows
    // keep their order among themselves, so one of its own in front (the
    // preferences, say, with a sheet the user is filling in) stays in front.
    // With none of its windows in front, the shown one used last comes
    // forward. Hidden windows stay hidden.
    virtual void activateApplication() = 0;
    virtual void hideWindow() = 0;
    virtual bool windowShown() const = 0;
    // Shown and in front of the user's other windows (the key window).
    virtual bool windowIsKey() const = 0;
    // Makes the status item now, or as soon as a tray appears where there is
    // none yet.
    virtual void createStatusItem(const ui::StatusItemSpec& spec) = 0;
    virtual bool statusItemPresent() const = 0;
    // Makes the preferences window around `root` on the first call (later
    // calls keep that window) and shows it in front.
    virtual void showPreferencesWindow(std::function<ui::Node()> root, const ui::WindowSpec& spec) = 0;
    virtual bool preferencesShown() const = 0;
    // Shows an alert attached to the main window.
    virtual void presentAlert(ui::AlertRequest request) = 0;
    // Ends the application's event loop.
    virtual void terminate() = 0;
};

// The main window in a headless host, for tests.
class HeadlessShell final : public Shell {
public:
    explicit HeadlessShell(dispatch::ManualQueue& queue) : queue_(queue) {}
    void createWindow(std::function<ui::Node()> root, const ui::WindowSpec& spec) override;
    void configureWindow(const ui::WindowSpec& spec) override;
    void setTitle(const std::string& title, const std::string& subtitle) override;
    void raiseWindow() override;
    void activateApplication() override;
    void hideWindow() override;
    bool windowShown() const override { return host_ && shown_ && host_->visible(); }
    bool windowIsKey() const override { return windowShown() && host_->is_key(); }
    void createStatusItem(const ui::StatusItemSpec& spec) override;
    bool statusItemPresent() const override { return host_ && host_->has_status_item(); }
    void showPreferencesWindow(std::function<ui::Node()> root, const ui::WindowSpec& spec) override;
    bool preferencesShown() const override { return preferences_ && preferences_->visible(); }
    void presentAlert(ui::AlertRequest request) override;
    void terminate() override { terminated_ = true; }

    // The desktop's tray: without one the status item waits for it.
    void setTrayAvailable(bool available);

    ui::HeadlessHost* host() { return host_.get(); }
    ui::HeadlessHost* preferences() { return preferences_.get(); }
    int preferencesMade() const { return preferencesMade_; }
    bool terminated() const { return terminated_; }
    int raises() const { return raises_; }

private:
    dispatch::ManualQueue& queue_;
    std::unique_ptr<ui::HeadlessHost> host_;
    std::unique_ptr<ui::HeadlessHost> preferences_;
    int preferencesMade_ = 0;
    bool shown_ = false;
    bool trayAvailable_ = true;
    std::optional<ui::StatusItemSpec> statusItem_;
    bool terminated_ = false;
    int raises_ = 0;
    bool preferencesUsedLast_ = false;
};

// The registered domains. Calls may spawn and stop host processes, so the
// delegate makes them on a serial queue of its own, never on the main queue.
class DomainRegistry {
public:
    virtual ~DomainRegistry() = default;
    virtual std::vector<fileprovider::Domain> domains() = 0;
    virtual std::optional<fileprovider::Error> addDomain(const fileprovider::Domain& domain) = 0;
    virtual std::optional<fileprovider::Error> removeDomain(const std::string& identifier) = 0;
};

// The registry of the domain manager (the program's).
class ManagerDomainRegistry final : public DomainRegistry {
public:
    std::vector<fileprovider::Domain> domains() override { return manager_.domains(); }
    std::optional<fileprovider::Error> addDomain(const fileprovider::Domain& d) override { return manager_.addDomain(d); }
    std::optional<fileprovider::Error> removeDomain(const std::string& id) override { return manager_.removeDomain(id); }

private:
    fileprovider::DomainManager manager_;
};

// Blocks that keep their order off the main queue (see dispatch::SerialQueue).
using SerialQueue = dispatch::SerialQueue;

} // namespace orbisk::app

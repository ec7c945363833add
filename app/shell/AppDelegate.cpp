// Launch, engines, domains, engine reports and prompts of the application.
#include "app/shell/AppDelegate.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <unordered_set>

#include "app/bucketpanes/BucketActions.h"
#include "app/window/ContentView.h"
#include "app/connections/KeyChain.h"
#include "app/messaging/KvMessages.h"
#include "app/shell/Preferences.h"
#include "engine/kvfs_lib.h"
#include "engine/support_paths.h"
#include "platform/fileprovider/host.h"
#include "platform/updater/updater.h"
#include "platform/workspace/workspace.h"

namespace orbisk::app {

namespace {

std::atomic<AppDelegate*> g_delegate{nullptr};

const char* kConnected = "Connected";

DrivePtr findDrive(const Store& store, const std::string& id) {
    for (const auto& d : store.drives())
        if (d->id() == id) return d;
    return nullptr;
}

fileprovider::Domain domainOf(const Drive& d) { return {domainIdentifier(d), d.name()}; }

// The folder a removed domain was mounted on goes with it when it is empty
// and nothing is mounted there (rmdir: a folder holding anything stays; a
// link in its place is not followed).
void removeEmptyDriveFolder(const std::string& displayName) {
    const std::filesystem::path folder = fileprovider::driveFolder(displayName);
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec)) ||
        fileprovider::isMountPoint(folder))
        return;
    std::filesystem::remove(folder, ec);
}

// Removes a domain and then its folder, unless `keep` (the folder of the
// domain that takes its place) is that folder.
void removeDomainAndFolder(DomainRegistry& registry, const fileprovider::Domain& domain,
                           const std::filesystem::path& keep = {}) {
    registry.removeDomain(domain.identifier);
    if (fileprovider::driveFolder(domain.displayName) != keep) removeEmptyDriveFolder(domain.displayName);
}

// The engine entry points take a writable text; they get a copy.
void stopEngine(std::string id) { shutdownDrive(id.data()); }
void restartEngine(std::string id) { restartDrive(id.data()); }

} // namespace

std::string uniqueConnectionName(const std::string& base, const std::vector<DrivePtr>& drives) {
    auto taken = [&](const std::string& name) {
        const std::string folder = paths::drive_folder(name);
        for (const auto& d : drives)
            if (d->name() == name || paths::drive_folder(d->name()) == folder) return true;
        return false;
    };
    if (!taken(base)) return base;
    // Every candidate takes a different folder name only when the base does;
    // there are fewer connections than candidates, so this ends.
    for (std::size_t n = 1;; ++n) {
        std::string candidate = base + " (" + std::to_string(n) + ")";
        if (!taken(candidate)) return candidate;
    }
}

std::string decodeUtf8(const char* bytes, std::size_t length) {
    std::string out;
    out.reserve(length);
    const auto* s = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t i = 0;
    while (i < length) {
        const unsigned char c = s[i];
        std::size_t n = 0;
        unsigned min = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, min = 0x10000, cp = c & 0x07;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k <= n && i + k < length && (s[i + k] & 0xC0) == 0x80; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        if (k <= n || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += "\xEF\xBF\xBD";
            i += k;  // the lead byte and the continuation bytes read so far
            continue;
        }
        out.append(bytes + i, n + 1);
        i += n + 1;
    }
    return out;
}

const oslog::Logger& appLogger() {
    static const oslog::Logger logger("com.kestrune.tarnwell", "Tarnwell");
    return logger;
}

AppDelegate::AppDelegate(Options options) : options_(std::move(options)) {
    fileManager_ = std::make_shared<FileManagerActions>();
    split_ = std::make_shared<SplitViewController>();
    store_ = options_.store ? options_.store : std::make_shared<Store>();
    domains_ = options_.domains ? options_.domains : std::make_shared<ManagerDomainRegistry>();
    domainQueue_ = options_.domainQueue ? options_.domainQueue : std::make_shared<SerialQueue>();
    if (!options_.say) options_.say = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    {
        std::string problem;
        oauth_->registrations = loadOAuthRegistrations(oauthRegistrationsPath(), &problem);
        if (!problem.empty()) appLogger().log(oslog::Level::error, "%s", problem);
        std::weak_ptr<int> alive = alive_;
        // After a browser sign-in the preferences window comes back over the browser.
        oauth_->activate = [this, alive] {
            if (!alive.expired()) showPreferences();
        };
    }
    if (options_.makePopover)
        popover_ = std::make_unique<ResizablePopover>(options_.makePopover(), ui::Size{400, 150}, ui::Size{400, 1400}, 30);
    updates_->configured = !options_.updateHost.empty() && options_.checkForUpdates;
    updates_->openPage = options_.openReleasePage;
    if (options_.setUpdateReport) {
        std::weak_ptr<int> alive = alive_;
        options_.setUpdateReport([this, alive](const updater::CheckOutcome& outcome, bool userInitiated) {
            if (!alive.expired()) reportUpdateCheck(outcome, userInitiated);
        });
    }
    // The store's titles go to the main window, whichever window has the focus.
    store_->window.setTitle = [this](const std::string& title) {
        stateInTitle_ = false;
        setWindowTitle(title, subtitle_);
    };
    store_->window.setSubtitle = [this](const std::string& subtitle) {
        stateInTitle_ = false;
        setWindowTitle(title_, subtitle);
    };
}

void AppDelegate::reportUpdateCheck(const updater::CheckOutcome& outcome, bool userInitiated) {
    // A background check reports only a newer release; the pane shows it too.
    if (!userInitiated && outcome.status != updater::Status::newer) return;
    updates_->objectWillChange();
    updates_->checking = false;
    updates_->newerPage.clear();
    switch (outcome.status) {
    case updater::Status::newer:
        updates_->outcome = "Version " + (outcome.release ? outcome.release->version : std::string("?")) + " is available.";
        if (outcome.release) updates_->newerPage = outcome.release->page_url;
        break;
    case updater::Status::up_to_date:
        updates_->outcome = std::string(Constants::appName) + " is up to date.";
        break;
    case updater::Status::failed:
        updates_->outcome = "The check failed: " + (outcome.error.empty() ? std::string("unknown error") : outcome.error);
        break;
    }
}

AppDelegate::~AppDelegate() {
    // The engines it started run on detached threads that log and use the
    // process's shared state: they must not outlive the delegate, or a
    // process that ends right after it would tear that state down under them.
    if (!engines_.empty() && !stopEngines()) appLogger().log(oslog::Level::error, "engines still running at exit");
    if (options_.setUpdateReport) options_.setUpdateReport(nullptr);
    store_->window = {};
    AppDelegate* self = this;
    if (g_delegate.compare_exchange_strong(self, nullptr)) setPromptCallback(nullptr);
}

void AppDelegate::setupApplicationSupport() {
    // A failure leaves the folder missing; saves then report it.
    paths::make_private_folder(paths::support_folder(), 0700);
}

// The account menu: one item per connection, the selected one ticked, then
// "Manage Accounts...".
std::vector<ui::MenuItem> AppDelegate::accountMenuItems() {
    std::vector<ui::MenuItem> items;
    const auto& drives = store_->drives();
    for (std::size_t i = 0; i < drives.size(); ++i) {
        ui::MenuItem item;
        item.title = drives[i]->name();
        item.tag = drives[i]->id();
        item.image = static_cast<std::int64_t>(i) == store_->selectedDriveIndex() ? "checkmark" : drives[i]->type;
        item.action = [this, i] { selectDrive(static_cast<std::int64_t>(i)); };
        items.push_back(std::move(item));
    }
    items.push_back(ui::MenuItem::make_separator());
    ui::MenuItem manage;
    manage.title = "Manage Accounts...";
    manage.tag = "-1";
    manage.action = [this] { showPreferences(); };
    items.push_back(std::move(manage));
    return items;
}

ui::WindowSpec AppDelegate::windowSpec(bool withToolbar) {
    ui::WindowSpec spec;
    spec.title = Constants::appName;
    spec.autosave = "Main Window";
    // Wide enough for the three panes at their least widths (250, 200, 300).
    spec.frame = {0, 0, 1000, 600};
    spec.hide_on_close = true;
    spec.menus.push_back(ui::application_menu(Constants::appName, [this] { preferencesMenuItemActionHandler(); },
                                              [this] { quit(); }));
    spec.on_close = [this] { windowClosed(); };
    spec.menus.push_back({"Account", [this] { return accountMenuItems(); }});
    if (withToolbar) {
        ui::Toolbar toolbar;
        toolbar.default_items = {"split", "search", "account", "reveal"};
        toolbar.allowed_items = toolbar.default_items;
        toolbar.make_item = [this](const std::string& id) -> std::optional<ui::ToolbarItem> {
            ui::ToolbarItem item;
            item.id = id;
            if (id == "split") {
                item.kind = ui::ToolbarItem::Kind::separator;
            } else if (id == "search") {
                item.kind = ui::ToolbarItem::Kind::search;
                item.label = "Search";
                // Every edit starts a new search of the selected bucket; the
                // field shows the store's text, so a search the store ends
                // (another bucket or connection chosen) empties the field.
                item.text = ui::Binding<std::string>([this] { return store_->searchText(); },
                                                     [this](std::string text) { store_->setSearchText(std::move(text)); });
            } else if (id == "account") {
                auto d = store_->selectedDrive();
                item.label = d ? d->name() : "Account";
                item.image = d ? d->type : "";
                item.menu = [this] { return accountMenuItems(); };
            } else if (id == "reveal") {
                item.label = "Reveal";
                item.image = "folder";
                item.action = [this] { reveal(); };
            } else {
                return std::nullopt;
            }
            return item;
        };
        spec.toolbar = std::move(toolbar);
    }
    return spec;
}

ui::Node AppDelegate::contentView() {
    MainWindowHooks hooks;
    std::weak_ptr<int> alive = alive_;
    hooks.refreshBuckets = [this, alive] {
        if (!alive.expired()) refreshBuckets();
    };
    hooks.editorHost = editorHost();
    // The sheet is presented by the main window whatever its root view: it is
    // the window that is shown, and an engine waits for the answer.
    return ui::Group({withPassphraseSheet(ui::view(OrbiskContentView{std::move(hooks)}), passphrasePrompt())})
        .environmentObject(store_)
        .environmentObject(fileManager_)
        .environmentObject(split_);
}

SyncWindowActions AppDelegate::syncWindowActions() {
    SyncWindowActions actions;
    actions.addConnection = [this](int tag) { addConnection(tag); };
    actions.showPreferences = [this] { showPreferences(); };
    actions.quit = [this] { quit(); };
    actions.domains = [this](std::function<void(std::vector<fileprovider::Domain>)> found) {
        onDomainQueue([found = std::move(found)](DomainRegistry& registry) { found(registry.domains()); });
    };
    actions.reveal = [open = options_.reveal](const std::string& folder) {
        if (open) open(folder);
        else workspace::reveal(folder);
    };
    actions.prompt = passphrasePrompt();
    return actions;
}

ui::Node AppDelegate::syncWindowView() {
    return ui::Group({ui::view(TarnwellContentView{syncWindowActions()})}).environmentObject(store_);
}

void AppDelegate::applicationDidFinishLaunching(Shell& shell) {
    shell_ = &shell;
    options_.say("applicationDidFinishLaunching");
    appLogger()("applicationDidFinishLaunching");
    // The older instance was handed over before the delegate was made (main).
    setupApplicationSupport();
    shell.createWindow([this] { return contentView(); }, windowSpec(false));
    if (tarnwellMode_ && popover_)
        popover_->setContent([this] { return syncWindowView(); }, ui::Size{400, 500});
    g_delegate.store(this);
    setPromptCallback(&AppDelegate::engineReport);
    std::weak_ptr<int> alive = alive_;
    dispatch::main_queue().after(kDrivesDelay, [this, alive] {
        if (alive.expired()) return;
        startDrives();
        shell_->configureWindow(windowSpec(true));
        std::string title = store_->drives().empty() ? Constants::appName : "connecting...";
        setWindowTitle(title, " ");
        if (!options_.providerLaunched) shell_->raiseWindow();
        tellOfKeptConnectionsFile();
    });
    KvMessages::sharedInstance().setKvMessagesName("kvuiclient");
    shell.createStatusItem({"IconTemplate", Constants::appName, [this] { clickStatusBar(); }});
    firstOpen_ = false;  // the launch is the first activation
    std::set<std::string> types;
    for (const auto& d : store_->drives()) types.insert(d->type);
    std::string joined;
    for (const auto& t : types) joined += (joined.empty() ? "" : ",") + t;
    if (!options_.updateHost.empty() && options_.setFeedURL)
        options_.setFeedURL("https://" + options_.updateHost + "/appcast/orbisk.xml?c=" + joined);
    dispatch::main_queue().after(kUpdateCheckDelay, [this, alive] {
        if (alive.expired()) return;
        if (!options_.updateHost.empty() && options_.checkForUpdatesInBackground) options_.checkForUpdatesInBackground();
    });
}

void AppDelegate::tellOfKeptConnectionsFile() {
    const std::string kept = store_->keptAside();
    if (kept.empty() || toldOfKeptFile_) return;
    toldOfKeptFile_ = true;  // once per run; the next run finds no such file
    ui::AlertRequest alert;
    alert.warning = true;
    alert.message = "Your connections file could not be read. It was kept as " + kept + ".";
    alert.informative = std::string(Constants::appName) +
                        " started without connections; the file kept is left as it was for you to look at or restore.";
    shell_->presentAlert(std::move(alert));
}

void AppDelegate::setWindowTitle(const std::string& title, const std::string& subtitle) {
    title_ = title;
    subtitle_ = subtitle;
    if (shell_) shell_->setTitle(title, subtitle);
}

void AppDelegate::selectDrive(std::int64_t index) {
    if (index < 0 || index >= static_cast<std::int64_t>(store_->drives().size())) return;
    store_->setSelectedDriveIndex(index);
    refreshBuckets();
    if (!shell_) return;
    // The account item shows the selected connection's name.
    shell_->configureWindow(windowSpec(true));
    if (stateInTitle_) showStateInTitle();  // the newly selected connection's state
    else shell_->setTitle(title_, subtitle_);
}

void AppDelegate::refreshBuckets(bool anew) {
    auto drive = store_->selectedDrive();
    if (!drive) return;
    std::weak_ptr<int> alive = alive_;
    // The bucket chosen last is read now: the new list's own choice of its
    // first bucket, which comes first, records that one as chosen.
    const std::string before = store_->storedBucketName();
    auto choose = [this, alive, drive, before] {
        if (alive.expired() || store_->selectedDrive() != drive) return;  // another connection was chosen since
        // A bucket with an edit not yet applied stays selected, edit and
        // all: leaving it is the sidebar's question to ask.
        if (*store_->selectedBucket()->dirty) return;
        // The bucket chosen last, else the first one. A bucket the user
        // chose while the list was loading stays chosen: the name recorded
        // now is then neither the earlier one nor the list's first.
        const std::string now = store_->storedBucketName();
        const bool listChose = !drive->buckets.empty() && now == drive->buckets.front()->name;
        const std::string stored = now == before || listChose ? before : now;
        BucketPtr pick;
        for (const auto& b : drive->buckets)
            if (b->name == stored) pick = b;
        if (!pick && !drive->buckets.empty()) pick = drive->buckets.front();
        store_->selectedAction = S3Actions().front();
        if (!pick) return;
        if (pick != store_->selectedBucket()) store_->setSelectedBucket(pick);
        if (!pick->cleanBucket) pick->cleanBucket = pick->copy();
        store_->loadBucketSettings();
    };
    store_->fetchBuckets(drive, std::move(choose), anew);
}

void AppDelegate::reveal() {
    auto d = store_->selectedDrive();
    if (!d) return;
    // drive_folder keeps the name one component below $HOME/CloudStorage;
    // a connection that shows all its buckets opens the selected one's folder.
    std::string folder = paths::drive_folder(d->name());
    const std::string bucket = store_->selectedBucket()->name;
    if (d->remotePath().empty() && !bucket.empty() && bucket.find('/') == std::string::npos && bucket != "." &&
        bucket != "..")
        folder += "/" + bucket;
    // Asking the file manager may wait seconds for D-Bus: never on the main queue.
    auto open = options_.reveal;
    dispatch::global_queue(dispatch::Priority::default_).async([open, folder] {
        if (open) open(folder);
        else workspace::reveal(folder);
    });
}

void AppDelegate::clickStatusBar() {
    if (!shell_) return;
    // Only a window in front hides; one behind others comes forward.
    if (shell_->windowIsKey()) shell_->hideWindow();
    else shell_->raiseWindow();
}

void AppDelegate::windowClosed() {
    if (!shell_) return;
    // Without a status item nothing could bring a closed window back: the
    // last window closed ends the application (starting it again shows it).
    if (shell_->statusItemPresent() || shell_->windowShown() || shell_->preferencesShown()) return;
    quit();
}

void AppDelegate::activate() {
    // Activating never shows a hidden window (closed, or kept hidden at a
    // provider launch), and never puts the main window over the
    // application's own window in front.
    if (shell_) shell_->activateApplication();
}

void AppDelegate::startEngine(Drive& drive) {
    drive.objectWillChange();
    drive.started = true;
    const std::string id = drive.id();
    if (engines_.count(id)) return;  // another connection object of this id runs it
    startup(id.c_str());
    engines_.insert(id);
}

void AppDelegate::onDomainQueue(std::function<void(DomainRegistry&)> work) {
    domainQueue_->async([registry = domains_, work = std::move(work)] { work(*registry); });
}

void AppDelegate::startDrives() {
    for (const auto& d : store_->drives()) {
        if (d->started) continue;
        store_->objectWillChange();
        d->statusMessage = "Connecting...";
        startEngine(*d);
    }
    // Domains that an enabled connection registers stay (their hosts keep
    // running); the others go.
    std::set<std::string> wanted;
    std::vector<std::string> enabledIds;
    for (const auto& d : store_->drives()) {
        if (d->enabled != "true") continue;
        wanted.insert(domainIdentifier(*d));
        enabledIds.push_back(d->id());
    }
    std::weak_ptr<int> alive = alive_;
    onDomainQueue([this, alive, wanted, enabledIds, say = options_.say](DomainRegistry& registry) {
        for (const auto& domain : registry.domains())
            if (!wanted.count(domain.identifier)) {
                removeDomainAndFolder(registry, domain);
                say("removed " + driveIdOfDomain(domain.identifier));
            }
        dispatch::main_queue().async([this, alive, enabledIds] {
            if (alive.expired()) return;
            for (const auto& id : enabledIds) startWaiter(id);
        });
    });
}

void AppDelegate::addDrive(const std::string& driveID) {
    DrivePtr drive;
    for (const auto& d : store_->drives())
        if (!d->started && d->id() == driveID) {
            drive = d;
            break;
        }
    if (!drive) return;
    drive->objectWillChange();
    drive->started = true;
    if (engines_.count(driveID)) {
        // The editor replaced the object of a running connection: its engine
        // starts again with the saved settings, never a second one beside it.
        restartEngine(driveID);
    } else {
        startup(driveID.c_str());
        engines_.insert(driveID);
    }
    std::weak_ptr<int> alive = alive_;
    // A domain of this id under its current name stays; one under an older
    // name is replaced once the engine connects (its host keeps the old
    // folder otherwise).
    const std::string wanted = domainIdentifier(*drive);
    onDomainQueue([this, alive, driveID, wanted](DomainRegistry& registry) {
        for (const auto& domain : registry.domains())
            if (domain.identifier == wanted) return;
        dispatch::main_queue().async([this, alive, driveID] {
            if (alive.expired()) return;
            auto d = findDrive(*store_, driveID);
            if (!d || d->enabled != "true") return;
            savedWaitEnds_[driveID] = dispatch::main_queue().queue_clock().now() + kRenameWaitLimit;
            startWaiter(driveID);
        });
    });
}

void AppDelegate::retireDrive(const std::string& driveID) {
    stopEngine(driveID);
    engines_.erase(driveID);
    waiting_.erase(driveID);
    savedWaitEnds_.erase(driveID);
    onDomainQueue([driveID, say = options_.say](DomainRegistry& registry) {
        for (const auto& domain : registry.domains())
            if (driveIdOfDomain(domain.identifier) == driveID) {
                removeDomainAndFolder(registry, domain);
                say("removed " + driveID);
            }
    });
}

std::shared_ptr<EditorHost> AppDelegate::editorHost() {
    if (editorHost_) return editorHost_;
    auto host = std::make_shared<EditorHost>();
    std::weak_ptr<int> alive = alive_;
    host->addDrive = [this, alive](const std::string& id) {
        if (!alive.expired()) addDrive(id);
    };
    host->removeDrive = [this, alive](const std::string& id) {
        if (!alive.expired()) removeDrive(id);
    };
    host->retireDrive = [this, alive](const std::string& id) {
        if (!alive.expired()) retireDrive(id);
    };
    host->fetchSites = [this, alive](const std::string& token, std::function<void(std::vector<Site>)> done) {
        if (alive.expired()) return;
        auto registration = oauth_->registrations.find(DriveType::sharepoint);
        sharepoint_->refreshToken = token;
        sharepoint_->clientID = registration == oauth_->registrations.end() ? "" : registration->second.clientID;
        sharepoint_->fetchSites(std::move(done));
    };
    host->changeKind = [this, alive](int tag) {
        if (!alive.expired()) addConnection(tag, true);
    };
    host->closeSheet = [this, alive] {
        if (alive.expired()) return;
        endSignIn();
        store_->objectWillChange();
        store_->showOAuth = false;
        store_->kindQuestion = {};
        oauth_->objectWillChange();
        oauth_->showOAuthSheet = false;
        if (popover_) popover_->popover().set_transient(true);
        // The user is in the preferences window: the main window is not
        // raised over it.
    };
    editorHost_ = host;
    return host;
}

void AppDelegate::removeDrive(const std::string& driveID) {
    auto list = store_->drives();
    for (auto it = list.begin(); it != list.end(); ++it)
        if ((*it)->id() == driveID) {
            list.erase(it);
            store_->setDrives(list);
            break;
        }
    std::string error;
    if (!store_->saveFavorites(&error)) appLogger().log(oslog::Level::error, "saving connections: %s", error);
    retireDrive(driveID);
}

void AppDelegate::stopDrives() {
    for (const auto& d : store_->drives()) {
        if (!d->started || !d->dirty) continue;
        d->started = false;
        d->dirty = false;
        stopEngine(d->id());
        engines_.erase(d->id());
    }
}

void AppDelegate::startWaiter(const std::string& driveID) {
    const auto [at, added] = waiting_.emplace(driveID, lastWaiter_ + 1);
    if (!added) return;  // one waiter per id
    ++lastWaiter_;
    poll(driveID, at->second);
}

void AppDelegate::poll(const std::string& driveID, std::uint64_t waiter) {
    // A poll of a waiter that ended (the domain was added when the engine
    // reported, or the id went) does nothing, also when a later waiter of
    // the same id runs.
    auto running = waiting_.find(driveID);
    if (running == waiting_.end() || running->second != waiter) return;
    // The waiter follows the id and reads the status here, on the main queue.
    auto d = findDrive(*store_, driveID);
    // A Save's wait also ends when the engine failed or took too long.
    auto limit = savedWaitEnds_.find(driveID);
    const bool givenUp = limit != savedWaitEnds_.end() &&
                         (failed_.count(driveID) || dispatch::main_queue().queue_clock().now() >= limit->second);
    if (!d || d->enabled != "true" || givenUp) {
        waiting_.erase(running);
        savedWaitEnds_.erase(driveID);
        return;
    }
    if (d->statusMessage == kConnected) {
        waiting_.erase(running);
        savedWaitEnds_.erase(driveID);
        const fileprovider::Domain domain = domainOf(*d);
        onDomainQueue([domain, driveID, say = options_.say](DomainRegistry& registry) {
            // A domain of this id under an older name goes first: its host
            // serves the old folder.
            for (const auto& old : registry.domains())
                if (driveIdOfDomain(old.identifier) == driveID && old.identifier != domain.identifier)
                    removeDomainAndFolder(registry, old, fileprovider::driveFolder(domain.displayName));
            if (auto err = registry.addDomain(domain))
                appLogger().log(oslog::Level::error, "adding domain %s: %s", domain.identifier, err->message);
            say("added");
        });
        return;
    }
    // The engine's report of its connection ends the wait at once (setStatus);
    // reading the status every 200 ms also catches one set another way.
    std::weak_ptr<int> alive = alive_;
    dispatch::main_queue().after(kWaiterPoll, [this, alive, driveID, waiter] {
        if (!alive.expired()) poll(driveID, waiter);
    });
}

void AppDelegate::engineReport(const char* text, unsigned long length) {
    if (!text) return;
    std::string message = decodeUtf8(text, length);
    dispatch::main_queue().async([message = std::move(message)] {
        if (AppDelegate* d = g_delegate.load()) d->promptUser(message);
    });
}

void AppDelegate::setStatus(const std::string& driveID, const std::string& text) {
    // Found when the block runs, so a list changed in between is no matter.
    std::weak_ptr<int> alive = alive_;
    dispatch::main_queue().async([this, alive, driveID, text] {
        if (alive.expired()) return;
        auto d = findDrive(*store_, driveID);
        if (!d) return;
        store_->objectWillChange();
        d->objectWillChange();
        const bool connectedNow = text == kConnected && d->statusMessage != kConnected;
        d->statusMessage = text;
        showStateInTitle();
        if (!connectedNow) return;
        // The domain waiter of the connection adds its domain now.
        if (auto waiter = waiting_.find(driveID); waiter != waiting_.end()) poll(driveID, waiter->second);
        // The selected connection's buckets can be listed once its engine is up.
        if (store_->selectedDrive() == d) refreshBuckets(true);
    });
}

void AppDelegate::showStateInTitle() {
    if (title_ == "connecting...") {
        for (const auto& d : store_->drives())
            if (d->statusMessage == "Connecting...") return;  // not every connection answered yet
    } else if (!stateInTitle_) {
        return;  // the title shows something else (a bucket, a search)
    }
    auto selected = store_->selectedDrive();
    if (!selected) return;
    // Each new state replaces the last: a failure ("The host key ... is
    // unknown") does not outlive the connection that mends it.
    setWindowTitle(selected->name(), selected->statusMessage);
    stateInTitle_ = true;
}

void AppDelegate::promptUser(const std::string& message) {
    activate();
    // "<id>:<kind>" and, after the second ":", the value: all of the rest,
    // colons included.
    const auto first = message.find(':');
    if (first == std::string::npos) return;
    const std::string id = message.substr(0, first);
    const auto second = message.find(':', first + 1);
    const std::string kind = message.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    const std::string value = second == std::string::npos ? std::string() : message.substr(second + 1);
    if (kind == "key_passphrase") {
        auto last = answered_.find(id);
        if (last != answered_.end() && last->second.keyPath == value) {
            // Asked again for the key just answered: that answer was refused.
            // A kept one is wrong, so it goes; the user is asked.
            if (last->second.fromKeychain) KeyChain::remove(value, "SSH");
            answered_.erase(last);
        } else if (auto secret = KeyChain::load(value, "SSH")) {
            answered_[id] = {value, *secret, true};
            promptReply(secret->c_str());
            return;
        }
        store_->objectWillChange();
        store_->promptMessage = message;
        store_->showPrompt = true;
        passphraseEntry_.clear();
    } else if (kind == "KESTRUNE_CONNECT_PROGRESS") {
        failed_.erase(id);
        if (value == "drive_connected") keepAcceptedPassphrase(id);
        setStatus(id, value == "drive_connected" ? kConnected : value);
    } else if (kind == "KESTRUNE_CONNECT_FAILURE") {
        answered_.erase(id);  // never kept: the engine did not connect with it
        failed_.insert(id);
        setStatus(id, value);
        // A Save's wait for this id ends with the failure.
        if (auto waiter = waiting_.find(id); waiter != waiting_.end() && savedWaitEnds_.count(id)) {
            const std::uint64_t number = waiter->second;
            dispatch::main_queue().async([this, alive = std::weak_ptr<int>(alive_), id, number] {
                if (!alive.expired()) poll(id, number);
            });
        }
    }
}

void AppDelegate::keepAcceptedPassphrase(const std::string& driveID) {
    auto accepted = answered_.find(driveID);
    if (accepted == answered_.end()) return;
    // The engine connected with the passphrase the user typed: kept from now on.
    if (!accepted->second.fromKeychain && accepted->second.keep)
        KeyChain::save(accepted->second.keyPath, "SSH", accepted->second.secret);
    answered_.erase(accepted);
}

PassphrasePrompt AppDelegate::passphrasePrompt() {
    PassphrasePrompt prompt;
    prompt.entry = ui::Binding<std::string>([this] { return passphraseEntry_; },
                                            [this](std::string v) { passphraseEntry_ = std::move(v); });
    prompt.answer = [this](std::optional<std::string> passphrase, bool keep) { answerPrompt(std::move(passphrase), keep); };
    return prompt;
}

void AppDelegate::answerPrompt(std::optional<std::string> passphrase, bool keep) {
    if (!store_->showPrompt) return;
    const std::string message = store_->promptMessage;
    store_->objectWillChange();
    store_->showPrompt = false;
    passphraseEntry_.clear();
    // "<id>:key_passphrase:<key file path>"; the path is all of the rest.
    const auto first = message.find(':');
    const auto second = first == std::string::npos ? first : message.find(':', first + 1);
    const std::string id = message.substr(0, first);
    if (!passphrase || passphrase->empty() || second == std::string::npos) {
        answered_.erase(id);
        promptReply("");  // a refusal: the engine stops waiting
        return;
    }
    // Kept in the keychain only once the engine connects with it (a typo is
    // never kept to be answered again on every launch).
    answered_[id] = {message.substr(second + 1), *passphrase, false, keep};
    promptReply(passphrase->c_str());
}

void AppDelegate::endSignIn() {
    listener_.stop();
    oauth_->endSignIn();
}

std::string startName(const std::string& type) {
    if (type == "sftp" || type == "webdav") return {};
    if (type == "nextcloud") return "Nextcloud";
    return displayNameOfType(type);
}

std::string listenerProblem(SignInListener::Failure failure, int port) {
    const std::string number = std::to_string(port);
    switch (failure) {
    case SignInListener::Failure::ipv6Taken:
        return "The sign-in was stopped: another program listens on [::1]:" + number +
               ", where your browser could send it your sign-in code. Quit that program, then try again.";
    case SignInListener::Failure::ipv4Taken:
        return "The sign-in cannot receive the provider's answer: port " + number +
               " is in use by another program. Quit that program, then try again.";
    default: return "The sign-in cannot receive the provider's answer: no loopback port could be opened.";
    }
}

bool AppDelegate::newConnectionEditorShown() const {
    if (store_->firstConnectionSheet) return true;
    // The accounts pane's sheet shows the editor once a sign-in has its token.
    return oauth_->showOAuthSheet && (!OAuthModel::isOAuthKind(oauth_->driveType) || !oauth_->refreshToken.empty());
}

void AppDelegate::addConnection(int tag) { addConnection(tag, false); }

void AppDelegate::addConnection(int tag, bool dropConfirmed) {
    auto& oauth = *oauth_;
    const DriveType kind = driveTypeFromTag(tag).value_or(oauth.driveType);
    // The connection being added in an editor now: that editor stays the
    // only one, and what was typed into it goes on in the new kind.
    const DrivePtr open = newConnectionEditorShown() ? store_->newDrive : nullptr;
    const bool inMainWindow = open && store_->firstConnectionSheet;
    std::string openStartName;
    if (open) {
        openStartName = open == startedDrive_ ? startedName_ : uniqueConnectionName(startName(open->type), store_->drives());
        const auto lost = fieldsLostByKindChange(*open, typeName(kind));
        if (!lost.empty() && !dropConfirmed) {
            std::string titles;
            for (const auto& title : lost) titles += (titles.empty() ? "\"" : ", \"") + title + "\"";
            store_->objectWillChange();
            store_->kindQuestion = {open->stableId(), driveTypeTag(kind),
                                    "A connection to " + rawValue(kind) + " has no place for what you entered in " + titles +
                                        ". Change this connection to " + rawValue(kind) + " and leave that out?"};
            if (!inMainWindow) preferencesMenuItemActionHandler();
            else if (shell_) shell_->raiseWindow();
            return;
        }
    }
    // The main window's sheet keeps the connection unless the kind signs in,
    // which the accounts pane's sheet does.
    const bool staysInMainWindow = inMainWindow && !OAuthModel::isOAuthKind(kind);
    oauth.objectWillChange();
    oauth.driveType = kind;
    store_->objectWillChange();
    store_->kindQuestion = {};
    if (!staysInMainWindow) {
        store_->showOAuth = true;
        oauth.showOAuthSheet = true;
        store_->firstConnectionSheet = false;
    }
    oauth.refreshToken.clear();
    oauth.username.clear();
    oauth.o365Tenant.clear();
    auto drive = std::make_shared<Drive>("", uniqueConnectionName(startName(typeName(kind)), store_->drives()),
                                         typeName(kind), "", typeServer(kind), "", nlohmann::json::object());
    drive->generateID();
    drive->isNew = true;
    startedDrive_ = drive;
    startedName_ = drive->name();
    if (open) carryFields(*open, openStartName, *drive);
    store_->newDrive = drive;
    listener_.stop();
    if (staysInMainWindow) {
        oauth.endSignIn();
        if (shell_) shell_->raiseWindow();
        return;
    }
    oauth.endSignIn();
    if (OAuthModel::isOAuthKind(kind)) {
        oauth.beginSignIn();
        oauth.redirectPort = signInPort;
        std::weak_ptr<OAuthModel> weak = oauth_;
        const std::uint64_t number = oauth.signInNumber();
        std::string error;
        // A provider that takes any loopback port gets another one when the
        // usual port is held; the others are registered with that port alone.
        const auto rule = OAuthModel::acceptsAnyLoopbackPort(kind) ? SignInListener::PortRule::orAnyFree
                                                                   : SignInListener::PortRule::exactly;
        const bool listening = listener_.start(
            oauth.state(),
            [weak, number](const std::string& code) {
                auto model = weak.lock();
                if (model && model->signInNumber() == number) model->setAuthCode(code);
            },
            signInPort, &error,
            [weak, number](const std::string& description) {
                auto model = weak.lock();
                if (model && model->signInNumber() == number)
                    model->failSignIn(description.empty() ? "The sign-in was declined." : "The sign-in was declined: " + description);
            },
            rule);
        if (listening) oauth.redirectPort = listener_.port();
        const std::string url = oauth.authURL();
        if (!listening) {
            appLogger().log(oslog::Level::error, "sign-in listener: %s", error);
            oauth.failSignIn(listenerProblem(listener_.failure(), signInPort));
        } else if (url.empty()) {
            listener_.stop();
            oauth.failSignIn("This build has no application registration for " + rawValue(kind) + ".");
        } else {
            // The address without its query: the state and challenge stay private.
            options_.say(url.substr(0, url.find('?')));
            if (options_.openURL) options_.openURL(url);
            else workspace::open(url);
            // The listener gives up after its lifetime; the sign-in ends with it.
            dispatch::main_queue().after(SignInListener::kLifetime, [weak, number] {
                auto model = weak.lock();
                if (model && model->signInNumber() == number && model->signingIn())
                    model->failSignIn("The sign-in was not completed within 10 minutes.");
            });
        }
    }
    preferencesMenuItemActionHandler();  // the accounts pane presents the new connection
}

namespace {

// The preferences window's root: re-rendered when the store announces a
// change, which choosing a pane does.
struct PreferencesRoot {
    std::function<ui::Node()> make;
    ui::Node body(ui::Context& cx) const {
        if (auto store = cx.environmentObject<Store>()) cx.observe(store);
        return make();
    }
};

} // namespace

ui::Node AppDelegate::preferencesView() {
    ui::Binding<std::string> pane([this] { return preferencesPane_; },
                                  [this](std::string id) { choosePreferencesPane(std::move(id)); });
    std::vector<ui::Pane> panes{
        {"accounts", "Accounts", "person.crop.circle",
         [this] { return AccountsPane([this](int tag) { addConnection(tag); }, editorHost()); }},
        {"updates", "Updates", "arrow.down.circle", [this] { return UpdatesPane(updates_, options_.checkForUpdates); }},
        {"general", "General", "gearshape", [this] { return GeneralPane(general_); }},
    };
    auto make = [pane = std::move(pane), panes = std::move(panes)] { return ui::Panes(pane, panes).id("preferences"); };
    return ui::Group({ui::view(PreferencesRoot{make})}).environmentObject(store_).environmentObject(oauth_);
}

void AppDelegate::choosePreferencesPane(std::string id) {
    store_->objectWillChange();
    preferencesPane_ = std::move(id);
}

void AppDelegate::showPreferences() {
    if (!shell_) return;
    ui::WindowSpec spec;
    spec.title = "Preferences";
    spec.autosave = "Preferences Window";
    spec.frame = {0, 0, 700, 460};
    spec.hide_on_close = true;
    spec.on_close = [this] { windowClosed(); };
    shell_->showPreferencesWindow([this] { return preferencesView(); }, spec);
}

void AppDelegate::preferencesMenuItemActionHandler() {
    choosePreferencesPane("accounts");
    showPreferences();
}

void AppDelegate::openURLs(const std::vector<std::string>& urls) {
    if (!urls.empty()) openedViaURL_ = true;
}

bool AppDelegate::stopEngines() {
    for (const auto& id : engines_) stopEngine(id);
    engines_.clear();
    for (const auto& d : store_->drives()) d->started = false;
    return kvfs_engines::wait_until_idle(options_.engineStopLimit);
}

void AppDelegate::quit() {
    // Requests still looking for an engine's port give up now: the engines
    // are going, and the process must not wait a minute at exit for them.
    KvMessages::sharedInstance().setLookupWaitsCancelled(true);
    if (!stopEngines()) appLogger().log(oslog::Level::error, "engines still running at quit");
    if (shell_) shell_->terminate();
}

} // namespace orbisk::app

// The application delegate: launch (window, toolbar, status item, engine
// report callback, messaging-client kind, update feed, the delayed start of
// the drives and of the update check), one engine per connection id, the
// File Provider domains of enabled connections, engine reports and prompts,
// and quitting with the engines stopped first.
//
// Everything here runs on the main queue; domain calls run on a serial queue
// of their own and report back to the main queue. Engines run on threads of
// the engine library.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/AppShell.h"
#include "app/window/EditingDriveView.h"
#include "app/signin/OAuthModel.h"
#include "app/window/PassphraseSheet.h"
#include "app/shell/Preferences.h"
#include "app/window/ResizablePopover.h"
#include "app/window/TarnwellContentView.h"
#include "app/signin/SignInListener.h"
#include "app/connections/Store.h"
#include "platform/oslog/oslog.h"
#include "platform/updater/updater.h"

namespace orbisk::app {

class FileManagerActions;
class SplitViewController;

// `base`, or `base (n)` with the smallest n such that no connection has that
// name and no connection's drive folder is the candidate's.
std::string uniqueConnectionName(const std::string& base, const std::vector<DrivePtr>& drives);
// Bytes as UTF-8 text; invalid sequences become U+FFFD.
std::string decodeUtf8(const char* bytes, std::size_t length);
// The nickname a new connection of engine type `type` starts from (before
// a counter makes it free).
std::string startName(const std::string& type);
// The sentence a sign-in ends with when its listener could not start on `port`.
std::string listenerProblem(SignInListener::Failure failure, int port);

// The application's log handle.
const oslog::Logger& appLogger();

class AppDelegate {
public:
    struct Options {
        std::shared_ptr<Store> store;              // null: Store() from the user's files
        std::shared_ptr<DomainRegistry> domains;   // null: the domain manager's registry
        std::shared_ptr<dispatch::Queue> domainQueue;  // null: a SerialQueue
        std::string updateHost;                    // "" : no feed, no check
        std::function<void(const std::string& url)> setFeedURL;
        std::function<void()> checkForUpdatesInBackground;
        std::function<void()> checkForUpdates;  // user-initiated (the Updates pane)
        // Installs the hook the checks report their outcome to (on the main queue).
        std::function<void(updater::Updater::Report report)> setUpdateReport;
        std::function<void(const std::string& page)> openReleasePage;
        // Lines for standard output ("added", "removed <id>", ...).
        std::function<void(const std::string& line)> say;
        bool providerLaunched = false;  // keep the window hidden
        // Shows a folder in the file manager (null: workspace::reveal).
        std::function<void(const std::string& path)> reveal;
        std::chrono::milliseconds engineStopLimit{10'000};
        // Makes the status item's popover (null: the delegate has none).
        std::function<std::unique_ptr<ui::Popover>()> makePopover;
        // Opens a sign-in's authorisation address (null: workspace::open,
        // the user's browser).
        std::function<void(const std::string& url)> openURL;
    };

    static constexpr std::chrono::milliseconds kDrivesDelay{900};
    static constexpr std::chrono::milliseconds kUpdateCheckDelay{4000};
    static constexpr std::chrono::milliseconds kWaiterPoll{200};
    // How long a saved connection's domain waits for its engine to connect.
    static constexpr std::chrono::minutes kRenameWaitLimit{10};

    explicit AppDelegate(Options options);
    // Stops the engines it started and waits for them (bounded).
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching(Shell& shell);
    void setupApplicationSupport();

    // Connections and their engines and domains.
    void startDrives();
    void addDrive(const std::string& driveID);
    void removeDrive(const std::string& driveID);
    // Stops the engine of an id the editor's Save replaced and removes its
    // domains; the list entry (now under its new id) stays.
    void retireDrive(const std::string& driveID);
    // What the connection editor asks of the application (made once).
    std::shared_ptr<EditorHost> editorHost();
    void stopDrives();

    // An engine report "<drive id>:<kind>[:<value>]".
    void promptUser(const std::string& message);
    // The user's answer to the key-passphrase sheet; none is Cancel (a
    // refusal). With `keep` the passphrase goes into the keychain once the
    // engine has connected with it.
    void answerPrompt(std::optional<std::string> passphrase, bool keep = false);
    // The sheet's side of the prompt: the passphrase being typed (held here)
    // and the answer.
    PassphrasePrompt passphrasePrompt();

    // The add-connection menus' action: `tag` names the kind. Builds the
    // template connection with a free name and folder; for the OAuth kinds
    // it starts the redirect listener, then opens the authorisation address
    // in the browser (a listener that cannot start fails the sign-in and
    // opens nothing). While an editor shows a connection being added, that
    // editor stays the only one: it comes forward and its connection takes
    // the new kind with the typed values the kind has rows for (a question
    // first when something typed would be dropped); the main window's
    // first-connection sheet keeps it unless the kind signs in.
    void addConnection(int tag);
    OAuthModel& oauthModel() { return *oauth_; }
    SignInListener& signInListener() { return listener_; }
    // Ends the running sign-in: its listener stops, its exchanges publish nothing.
    void endSignIn();
    // The port the listener asks for first (0: any port free on both
    // loopback addresses).
    int signInPort = SignInListener::kPort;

    // The preferences window (made on first use, then kept): the action
    // leaves the pane as it was; the menu item opens Accounts.
    void showPreferences();
    void preferencesMenuItemActionHandler();
    const std::string& preferencesPane() const { return preferencesPane_; }
    ui::Node preferencesView();
    // Asked to open URLs: recorded, nothing else.
    void openURLs(const std::vector<std::string>& urls);
    bool openedViaURL() const { return openedViaURL_; }

    // Stops every engine and waits for them (bounded); then ends the loop.
    void quit();
    // Stops every engine; true when all finished within the limit.
    bool stopEngines();

    // The account menu's action: selects the connection at `index`.
    void selectDrive(std::int64_t index);
    // Reloads the selected connection's buckets, then selects the bucket
    // chosen last (else the first) and loads its settings.
    void refreshBuckets(bool anew = false);
    // The reveal item's action: the selected connection's folder.
    void reveal();

    std::shared_ptr<Store> store() const { return store_; }
    const std::shared_ptr<UpdatesModel>& updates() const { return updates_; }
    // The status-item popover interface replaces the main window only in
    // this mode, which nothing sets: the main window is always used.
    bool tarnwellMode() const { return tarnwellMode_; }
    // The status item's popover (400 x 150 to 400 x 1400); nothing shows it.
    ResizablePopover* popover() { return popover_.get(); }
    const std::set<std::string>& runningEngines() const { return engines_; }
    std::size_t waiters() const { return waiting_.size(); }
    ui::Node contentView();
    // The sync-mode window's root and what it asks of the application.
    ui::Node syncWindowView();
    SyncWindowActions syncWindowActions();
    // Reveal and open of the main window's items (replaceable calls for tests).
    FileManagerActions& fileManager() { return *fileManager_; }
    SplitViewController& splitViewController() { return *split_; }
    ui::WindowSpec windowSpec(bool withToolbar);

    // The callback registered with the engine library.
    static void engineReport(const char* text, unsigned long length);

private:
    void startEngine(Drive& drive);
    void startWaiter(const std::string& driveID);
    void poll(const std::string& driveID, std::uint64_t waiter);
    void onDomainQueue(std::function<void(DomainRegistry&)> work);
    void setStatus(const std::string& driveID, const std::string& text);
    void clickStatusBar();
    void windowClosed();
    void tellOfKeptConnectionsFile();
    void showStateInTitle();
    bool toldOfKeptFile_ = false;
    std::vector<ui::MenuItem> accountMenuItems();
    void activate();

    Options options_;
    std::shared_ptr<Store> store_;
    std::shared_ptr<DomainRegistry> domains_;
    std::shared_ptr<dispatch::Queue> domainQueue_;
    Shell* shell_ = nullptr;
    std::set<std::string> engines_;  // ids whose engine this process started and did not stop
    std::map<std::string, std::uint64_t> waiting_;  // ids with a domain waiter, and the waiter's number
    // Waiters started by a Save: they end at a failure report or the limit.
    std::map<std::string, orbisk::Clock::steady_time> savedWaitEnds_;
    std::set<std::string> failed_;  // ids whose engine last reported a failure
    std::shared_ptr<EditorHost> editorHost_;
    std::uint64_t lastWaiter_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    bool firstOpen_ = true;
    bool openedViaURL_ = false;
    std::string preferencesPane_ = "accounts";
    void choosePreferencesPane(std::string id);
    const bool tarnwellMode_ = false;
    std::unique_ptr<ResizablePopover> popover_;
    void setWindowTitle(const std::string& title, const std::string& subtitle);

    // The key passphrase last given to each connection's engine, until the
    // engine connects (a typed one is kept in the keychain then) or asks
    // again for the same key (refused: a kept one is removed).
    struct GivenPassphrase {
        std::string keyPath, secret;
        bool fromKeychain = false;
        bool keep = false;  // typed with "Save in Keychain"
    };
    std::map<std::string, GivenPassphrase> answered_;
    void keepAcceptedPassphrase(const std::string& driveID);
    std::string passphraseEntry_;
    std::string title_ = Constants::appName, subtitle_;
    // The title shows the selected connection's name and state, so it
    // follows that state; a bucket's or a search's title ends it.
    bool stateInTitle_ = false;
    std::shared_ptr<OAuthModel> oauth_ = std::make_shared<OAuthModel>();
    std::shared_ptr<SharepointModel> sharepoint_ = std::make_shared<SharepointModel>();
    std::shared_ptr<UpdatesModel> updates_ = std::make_shared<UpdatesModel>();
    std::shared_ptr<GeneralModel> general_ = std::make_shared<GeneralModel>();
    void reportUpdateCheck(const updater::CheckOutcome& outcome, bool userInitiated);
    SignInListener listener_;
    // addConnection, with the user's agreement to drop what the open editor
    // of the connection being added holds and the new kind cannot carry.
    void addConnection(int tag, bool dropConfirmed);
    // Whether an editor shows the connection being added (Store.newDrive).
    bool newConnectionEditorShown() const;
    // The template addConnection made last and the nickname it started with.
    DrivePtr startedDrive_;
    std::string startedName_;
    std::shared_ptr<FileManagerActions> fileManager_;
    std::shared_ptr<SplitViewController> split_;
};

} // namespace orbisk::app

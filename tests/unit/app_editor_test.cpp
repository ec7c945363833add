// The connection editor and the accounts pane on the headless host, with an
// in-memory keychain, a recording application side and the main queue in
// virtual time: rows per kind, typing, Save (new, stored, refused), Delete,
// Test Connection and its answer, the pane's selection and sign-in.
#include <cstdlib>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/shell/AppDelegate.h"
#include "app/window/EditingDriveView.h"
#include "app/connections/KeyChain.h"
#include "app/shell/Preferences.h"
#include "app/connections/Store.h"
#include "platform/keychain/keychain.h"
#include "platform/ui/headless_host.h"
#include "support/app_test_support.h"
#include "support/test_support.h"

using namespace orbisk::app;
using namespace orbisk::ui;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A keychain that cannot be reached, as when the Secret Service is down.
class UnreachableStore final : public orbisk::keychain::Store {
public:
    // The secret pointer is left alone, so the status is the caller's only sign that nothing was
    // read.
    orbisk::keychain::Status find(const std::string&, const std::string&, std::string*) override {
        return orbisk::keychain::kFailure;
    }
    orbisk::keychain::Status update(const std::string&, const std::string&, const std::string&) override {
        return orbisk::keychain::kFailure;
    }
    orbisk::keychain::Status add(const std::string&, const std::string&, const std::string&) override {
        ++adds;
        return orbisk::keychain::kFailure;
    }
    orbisk::keychain::Status remove(const std::string&, const std::string&) override {
        return orbisk::keychain::kFailure;
    }
    // Counts attempts, not stored items: add raises it and still answers a failure. A test can
    // thus tell "no write was tried" (0) from "a write was tried and failed" (1).
    int adds = 0;
};

// An in-memory keychain that notes, at each write, which accounts the
// connections file names at that moment.
class FileWatchingStore final : public orbisk::keychain::Store {
public:
    // Just the path is kept. The file is read again at each noted write, so it need not exist when
    // the store is built.
    explicit FileWatchingStore(std::filesystem::path file) : file_(std::move(file)) {}
    orbisk::keychain::Status find(const std::string& service, const std::string& account, std::string* secret) override {
        return keys_.find(service, account, secret);
    }
    // Passed on without a note, so a secret changed in place leaves no entry in writes. Tests that
    // compare the list see adds and removes alone.
    orbisk::keychain::Status update(const std::string& service, const std::string& account,
                                    const std::string& secret) override {
        return keys_.update(service, account, secret);
    }
    orbisk::keychain::Status add(const std::string& service, const std::string& account,
                                 const std::string& secret) override {
        // The note comes before the keychain changes, so the entry shows what the file held when
        // the write was asked for.
        note("add " + account);
        return keys_.add(service, account, secret);
    }
    orbisk::keychain::Status remove(const std::string& service, const std::string& account) override {
        note("remove " + account);
        return keys_.remove(service, account);
    }
    // "add AKID2: AKID" - the write, then the accounts the file held.
    std::vector<std::string> writes;

private:
    void note(const std::string& what) {
        std::string accounts;
        // Parsing runs with exceptions off: text that is not JSON gives a discarded value, which
        // is no array. The entry then ends after the colon, as in "add AKID: ", instead of the
        // test stopping on an exception.
        const json records = json::parse(orbisk_test::read_file(file_), nullptr, false);
        if (records.is_array())
            for (const auto& r : records) accounts += (accounts.empty() ? "" : " ") + r.value("username", "");
        writes.push_back(what + ": " + accounts);
    }
    std::filesystem::path file_;
    orbisk::keychain::MemoryStore keys_;
};

// Records made with the defaults share one server and one user, and with them one keychain item.
// Tests that need separate secrets or accounts pass another user. The id is taken as given, so it
// differs from the one Save derives.
json s3Record(const std::string& id, const std::string& name, const std::string& user = "AKID",
              const std::string& server = "http://s3.test") {
    return {{"id", id}, {"name", name}, {"type", "s3"}, {"username", user}, {"host", server}, {"enabled", "true"}};
}

// Runs the editor without the application: the callbacks in host append to calls and tested, the
// store's trace goes to said, and queued work runs when settle drains main. A test puts its
// keychain items in place, calls load, then edit, and only then types or presses, because edit
// hands the current store to the view and reading a drive's password needs the item to be there.
class EditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Paths derived from these variables then lie inside the temporary directory. The member
        // saved lists the same three names, so a variable added here belongs there too.
        for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            ::setenv(v, (home.str() + "/" + v).c_str(), 1);
        }
        host->addDrive = [this](const std::string& id) { calls.push_back("add " + id); };
        // Does part of the application's work besides recording the call: it puts back a list
        // without the drive. The Delete test relies on this when it expects one connection to be
        // left and the editor to move on to it.
        host->removeDrive = [this](const std::string& id) {
            calls.push_back("remove " + id);
            auto list = store->drives();
            std::erase_if(list, [&](const DrivePtr& d) { return d->id() == id; });
            store->setDrives(list);
        };
        // Records the call and leaves the list as it is, unlike removeDrive. Save still finds the
        // connection in its place and can give it the new id there.
        host->retireDrive = [this](const std::string& id) { calls.push_back("retire " + id); };
        host->closeSheet = [this] { calls.push_back("close"); };
        host->background = [](std::function<void()> work) { work(); };  // answered at once, on the main queue after
        // Reads answer when the work runs, not when the button is pressed. A test that holds the
        // work back can therefore set the answer in between.
        host->testConnection = [this](const std::string& record, const std::string& secret) {
            tested.push_back({record, secret});
            return answer;
        };
    }
    // The view goes first because its builder captures this. Left to the destructors it would
    // outlive calls, said and tested, which are declared after it, and in PaneTest also oauth and
    // added, since a derived class's members are destroyed before those of its base.
    void TearDown() override {
        view.reset();
    }
    void load(const json& records) {
        store = orbisk_test::store_of(home.path() / "data/favorites.json", records, home.path() / "defaults.json");
        // Set after the store is built, so lines traced while the records are loaded do not reach
        // said. A test can then compare said with the exact lines its own steps cause.
        store->trace = [this](const std::string& line) { said.push_back(line); };
    }
    // The editor of `drive` (new or stored).
    void edit(DrivePtr drive, bool isNew) {
        editing = std::move(drive);
        // The binding reads and writes the member editing, not a copy. A test can swap the
        // connection under an open editor by assigning editing, and sees there what Save or Delete
        // puts in its place.
        Binding<DrivePtr> bound([this] { return editing; }, [this](DrivePtr d) { editing = std::move(d); });
        // The new host is built before the assignment destroys the previous one, so a test may
        // call edit repeatedly. Store and host are reached through this each time the builder
        // runs.
        view = std::make_unique<HeadlessHost>(main, [this, bound, isNew] {
            return Group({EditingDriveView(bound, isNew, host)}).environmentObject(store);
        });
        settle();
    }
    // The id stays empty until Save derives one, and isNew is set by hand because the constructor
    // takes no such argument.
    DrivePtr fresh(const std::string& type, const std::string& name = "") {
        auto d = std::make_shared<Drive>("", name, type, "", "", "", json::object());
        d->isNew = true;
        return d;
    }
    void settle() {
        // One job may queue another, so the queue is drained until a pass runs nothing. Only then
        // does the view settle, on the final state.
        while (main.run_until_idle() > 0) {
        }
        if (view) view->settle();
    }
    // Reads the disk rather than the store's memory, so comparing two results shows whether
    // anything was written in between.
    std::string file() { return orbisk_test::read_file(home.path() / "data/favorites.json"); }

    // The order of these members matters, as they are destroyed in reverse. The directory outlives
    // the store that was given files in it, and scopedMain goes before the queue it was built
    // from, which goes before its clock.
    orbisk_test::TempDir home;
    orbisk_test::SavedEnvironment saved{"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
    orbisk_test::DefaultKeychain keychain;
    orbisk::VirtualClock clock;
    orbisk::dispatch::ManualQueue main{clock};
    orbisk::dispatch::ScopedMainQueue scopedMain{main};
    std::shared_ptr<Store> store;
    std::shared_ptr<EditorHost> host = std::make_shared<EditorHost>();
    DrivePtr editing;
    std::unique_ptr<HeadlessHost> view;
    std::vector<std::string> calls, said;
    std::vector<std::pair<std::string, std::string>> tested;
    // The first part is the text shown as the result; the second is a renewed secret that replaces
    // the old one, or nullopt when the secret stays.
    ConnectionTestAnswer answer{"success", std::nullopt};
};

} // namespace

// Opens the editor once per kind and compares the dumped lines with a table. A kind that gains,
// loses or reorders a row needs its entry changed here. The unknown kind stands for a record whose
// type has no rows of its own: it gets the nickname and the account row.
TEST_F(EditorTest, EachKindShowsItsRowsPlaceholdersAndFocus) {
    load(json::array());
    struct Case {
        std::string type;
        std::vector<std::string> placeholders;  // the fields after "Nickname"
        std::vector<std::string> secure;
        bool account;
        std::string focused;  // the field that takes the focus by itself ("" none)
    };
    const std::vector<Case> cases{
        {"s3", {"Endpoint", "Access Key ID", "Secret Key", "Custom Region (optional)", "Bucket (optional)"}, {"Secret Key"}, false, "Endpoint"},
        {"b2", {"keyID", "applicationKey", "Bucket (optional)"}, {"applicationKey"}, false, ""},
        {"sftp", {"server.com", "User Name", "password", "22", "/var/www/project"}, {"password"}, false, "server.com"},
        {"webdav", {"server.com", "User Name", "password"}, {"password"}, false, "server.com"},
        {"nextcloud", {"server.com", "User Name", "password"}, {"password"}, false, "server.com"},
        {"gcloud", {}, {}, false, ""},
        {"onedrive", {}, {}, true, ""},
        {"onedrivebusiness", {}, {}, true, ""},
        {"sharepoint", {}, {}, true, ""},
        {"gdrive", {}, {}, true, ""},
        {"box", {}, {}, true, ""},
        {"dropbox", {}, {}, true, ""},
        {"no-such-kind", {}, {}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        edit(fresh(c.type, "Mine"), true);
        std::vector<std::string> fields;
        // The dump has one line per element, each starting with its kind, so rfind(..., 0) == 0
        // serves as a prefix test. Both sorts of input are collected in screen order, which makes
        // the index meaningful below.
        for (const auto& line : view->dump())
            if (line.rfind("text-field", 0) == 0 || line.rfind("secure-field", 0) == 0) fields.push_back(line);
        // The extra one is the nickname, which comes first for each kind: s3 has 5 placeholders
        // and must show 6 fields. A wrong count stops the test, because the loop below indexes
        // fields by it.
        ASSERT_EQ(fields.size(), c.placeholders.size() + 1);
        EXPECT_EQ(fields[0], "text-field \"Nickname\" = \"Mine\"");
        for (std::size_t i = 0; i < c.placeholders.size(); ++i) {
            const bool secure = std::count(c.secure.begin(), c.secure.end(), c.placeholders[i]) > 0;
            EXPECT_EQ(fields[i + 1].rfind(secure ? "secure-field" : "text-field", 0), 0u) << fields[i + 1];
            // The quotes are part of the search, so the whole placeholder has to match and not a
            // piece of a longer one.
            EXPECT_NE(fields[i + 1].find("\"" + c.placeholders[i] + "\""), std::string::npos) << fields[i + 1];
        }
        EXPECT_EQ(static_cast<bool>(view->find(by_label("Account"))), c.account);
        EXPECT_EQ(static_cast<bool>(view->find(by_id("site-list"))), c.type == "sharepoint");
        EXPECT_TRUE(view->read(by_label("Save")).enabled);  // a new connection can always be saved
        EXPECT_TRUE(view->find(by_label("Cancel")));
        // A connection that was never stored has nothing to delete, so the button is left out
        // rather than disabled.
        EXPECT_FALSE(view->find(by_label("Delete Connection")));
        EXPECT_TRUE(view->find(by_label("Test Connection")));
        // The focus is not set in the same pass that shows the rows. The virtual clock has to move
        // on before it can be checked, and 200 ms is enough for that.
        main.advance(200ms);
        settle();
        if (c.focused.empty()) {
            EXPECT_FALSE(view->read(by_placeholder("server.com")).focused);
        } else {
            EXPECT_TRUE(view->read(by_placeholder(c.focused)).focused);
        }
    }
}

TEST_F(EditorTest, TypingMarksDirtyEvenIntoEmptyFieldsAndSftpFollowsItsServer) {
    load(json::array({s3Record("a", "A"), {{"id", "s"}, {"name", "old"}, {"type", "sftp"}, {"username", "u"},
                                           {"host", "h"}, {"authMethods", "agent"}}}));
    // Opened as a stored connection with nothing changed, so Save starts out disabled. This is the
    // state the typing below has to change.
    edit(store->drives()[0], false);
    EXPECT_FALSE(view->read(by_label("Save")).enabled);
    // A bucket typed into the empty field of a saved connection enables Save.
    EXPECT_TRUE(view->type(by_placeholder("Bucket (optional)"), "photos"));
    EXPECT_EQ(editing->remotePath(), "photos");
    EXPECT_TRUE(editing->dirty);
    EXPECT_TRUE(view->read(by_label("Save")).enabled);

    edit(store->drives()[1], false);
    EXPECT_FALSE(view->find(by_placeholder("password")));  // agent: no password row
    EXPECT_FALSE(view->find(by_placeholder("~/.ssh/id_rsa")));
    // The menu is driven by its visible title while the record holds another word: "SSH Key" is
    // stored as "publickey". The rows follow the stored word, so the key file row appears at once.
    EXPECT_TRUE(view->choose(by_accessibility("Authentication"), "SSH Key"));
    EXPECT_EQ(editing->authMethods(), "publickey");
    EXPECT_TRUE(view->find(by_placeholder("~/.ssh/id_rsa")));
    EXPECT_TRUE(view->choose(by_accessibility("Authentication"), "Password"));
    EXPECT_TRUE(view->find(by_placeholder("password")));
    // Typing appends to what the field holds, so "h" becomes "hx". For sftp the nickname is then
    // set from the server, which replaces "old" with "hx".
    EXPECT_TRUE(view->type(by_placeholder("server.com"), "x"));
    EXPECT_EQ(editing->server(), "hx");
    EXPECT_EQ(editing->name(), "hx");
}

TEST_F(EditorTest, SaveOfANewConnectionStoresRecordSecretAndStartsIt) {
    load(json::array({s3Record("a", "Amazon S3")}));
    // The nickname is already taken on purpose. A new connection with a taken name gets a number,
    // while a stored one renamed onto a taken name is refused, as the next test shows.
    auto d = fresh("s3", "Amazon S3");
    d->setServer("http://moto.test");
    edit(d, true);
    EXPECT_TRUE(view->type(by_placeholder("Access Key ID"), "AKNEW"));
    EXPECT_TRUE(view->type(by_placeholder("Secret Key"), "s3cret"));
    EXPECT_TRUE(view->press(by_label("Save")));
    ASSERT_EQ(store->drives().size(), 2u);
    const auto& stored = store->drives()[1];
    EXPECT_EQ(stored->name(), "Amazon S3 (1)");  // the first one has the name
    // The id was empty before Save. The check after it makes sure that the drive in the editor
    // carries the same id as the one in the list, so a later Save or Delete finds it.
    EXPECT_EQ(stored->id().size(), 32u);
    EXPECT_EQ(editing->id(), stored->id());
    // The connection is started before the sheet closes. There is no "retire" entry, because a new
    // connection has no earlier id whose engine would be running.
    EXPECT_EQ(calls, (std::vector<std::string>{"add " + stored->id(), "close"}));
    EXPECT_EQ(KeyChain::load("AKNEW", "http://moto.test"), "s3cret");
    const std::string text = file();
    // The secret may be in the keychain alone; the file gets the user name it is kept under.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_NE(text.find("\"AKNEW\""), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((home.path() / "data/favorites.json").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: the owner may read and write,
    // others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EditorTest, SaveRefusesTakenOrInvalidNicknamesAndDuplicateAccounts) {
    load(json::array({s3Record("a", "Backup"), s3Record("b", "Other", "AKB")}));
    // The id of "a" as Save derives it: the same server, user, path and port.
    const std::string derivedA = Drive::copyOf(*store->drives()[0])->id();
    auto list = store->drives();
    list[0]->setId(derivedA);
    store->setDrives(list);
    // Taken after setDrives, so anything that call writes is already included and a later
    // difference can only come from a Save.
    const std::string before = file();

    struct Case {
        const char* name;
        bool isNew;
        std::string nickname, user;
        std::string problem;  // shown under Nickname; "" with `duplicate`
        bool duplicate;
    };
    // Names are compared without blanks because the folder name leaves them out, so "Back up" and
    // "Backup" would share a folder. The length counts that folder name too: "Orbisk-" is 7 bytes,
    // and 7 + 300 = 307 exceeds 255, so the longest nickname that fits has 248 bytes.
    const std::vector<Case> cases{
        {"a rename onto another's name", false, "Backup", "AKB", "Another connection is named \"Backup\".", false},
        {"a name differing only in blanks", false, "Back up", "AKB", "Another connection is named \"Backup\".", false},
        {"an empty name", true, "", "AKC", "Enter a nickname for this connection.", false},
        {"a name with a slash", true, "a/b", "AKC", "A nickname cannot contain \"/\".", false},
        {"a name that climbs out of the folder", true, "../../escape", "AKC", "A nickname cannot contain \"/\".", false},
        {"a name with a line break", true, "two\nlines", "AKC",
         "A nickname cannot contain line breaks, tabs or other control characters.", false},
        {"a name too long for its folder", true, std::string(300, 'n'), "AKC",
         "This nickname is too long: its folder name (\"Orbisk-\" and the nickname without blanks) would have 307 "
         "bytes, and the file system allows 255.",
         false},
        {"a new connection to a saved account", true, "Fresh", "AKID", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        DrivePtr d;
        if (c.isNew) {
            d = fresh("webdav", c.nickname);
            d->setServer("http://s3.test");
            d->setUsername(c.user);
            d->type = "s3";
        } else {
            // This is the store's own drive, not a copy, so the refused name sits in the list
            // until it is put back at the end of the loop. The user in the table is not applied
            // here; record "b" has AKB from the start.
            d = store->drives()[1];
            d->setName(c.nickname);
        }
        edit(d, c.isNew);
        EXPECT_TRUE(view->press(by_label("Save")));
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(file(), before);  // nothing stored
        // A duplicate account is no fault of a single row, so it is reported as an alert. The
        // alert has to be dismissed before the next case opens its editor.
        if (c.duplicate) {
            EXPECT_EQ(view->alert_titles(), std::vector<std::string>{"This connection already exists"});
            EXPECT_TRUE(view->choose_alert_button("OK"));
        } else {
            EXPECT_EQ(view->read(by_id("nickname-problem")).label, c.problem);
        }
        // Undoes the rename in the shared drive, so the following case starts from the list that
        // was loaded.
        if (!c.isNew) d->setName("Other");
    }
}

TEST_F(EditorTest, SaveOfAStoredConnectionWithANewIdRetiresTheOldOneAndMovesTheSecret) {
    // Items are filed by server first and user second, while KeyChain::load takes the user first
    // and the server second. Swapping the two finds nothing.
    keychain.keys.add("http://s3.test", "AKID", "old-secret");
    keychain.keys.add("http://s3.test", "SHARED", "shared-secret");
    load(json::array({s3Record("a", "A"), s3Record("b", "B", "SHARED"), s3Record("c", "C", "SHARED")}));
    edit(store->drives()[0], false);
    EXPECT_EQ(editing->password(), "old-secret");
    EXPECT_TRUE(view->type(by_placeholder("Access Key ID"), "2"));  // AKID -> AKID2
    EXPECT_TRUE(view->press(by_label("Save")));
    // The id is derived from the user among other things, so AKID2 gives a new one. The engine
    // running under "a" must be retired before the one under the new id is added, which the order
    // of calls below checks.
    const std::string newId = store->drives()[0]->id();
    EXPECT_NE(newId, "a");
    EXPECT_EQ(calls, (std::vector<std::string>{"retire a", "add " + newId, "close"}));
    EXPECT_EQ(KeyChain::load("AKID2", "http://s3.test"), "old-secret");
    EXPECT_EQ(KeyChain::load("AKID", "http://s3.test"), std::nullopt);  // the old item goes
    // Saving makes the stored connection clean again, so Save is disabled until the next change.
    EXPECT_FALSE(view->read(by_label("Save")).enabled);

    // A pair another connection still uses stays.
    calls.clear();
    // "b" and "c" both use SHARED. When "b" moves to SHAREDX the secret is copied to the new pair,
    // but the old item has to stay or "c" would lose its password.
    edit(store->drives()[1], false);
    EXPECT_TRUE(view->type(by_placeholder("Access Key ID"), "X"));
    EXPECT_TRUE(view->press(by_label("Save")));
    EXPECT_EQ(KeyChain::load("SHARED", "http://s3.test"), "shared-secret");
    EXPECT_EQ(KeyChain::load("SHAREDX", "http://s3.test"), "shared-secret");
}

TEST_F(EditorTest, AnUnreachableKeychainIsNeverOverwrittenWithAnEmptySecret) {
    UnreachableStore down;
    // Set before load, so that the drive already meets the failure when its password is first
    // looked up.
    orbisk::keychain::set_default_store(&down);
    load(json::array({s3Record("a", "A")}));
    edit(store->drives()[0], false);
    // "Not known" is kept apart from "empty". Without that difference, the Save below, which
    // changes only the bucket, would write an empty secret over the real one.
    EXPECT_FALSE(editing->passwordKnown());
    EXPECT_TRUE(view->type(by_placeholder("Bucket (optional)"), "b"));
    EXPECT_TRUE(view->press(by_label("Save")));
    EXPECT_EQ(down.adds, 0);
    // A secret the user types is written.
    EXPECT_TRUE(view->type(by_placeholder("Secret Key"), "typed"));
    EXPECT_TRUE(view->press(by_label("Save")));
    // The count shows that the write was tried; this store refuses it all the same.
    EXPECT_EQ(down.adds, 1);
}

TEST_F(EditorTest, ASavedRecordNeverNamesASecretThatIsNotStored) {
    // The secret is written before the record, and the old pair's item is
    // removed after the record no longer names it.
    FileWatchingStore keys(home.path() / "data/favorites.json");
    orbisk::keychain::set_default_store(&keys);
    // Added before the store loads so that the password is found. The note this write leaves is
    // cleared below, once the records are in place.
    keys.add("http://s3.test", "AKID", "old-secret");
    load(json::array({s3Record("a", "A")}));
    keys.writes.clear();
    auto d = fresh("s3", "New");
    d->setServer("http://moto.test");
    edit(d, true);
    EXPECT_TRUE(view->type(by_placeholder("Access Key ID"), "AKNEW"));
    EXPECT_TRUE(view->type(by_placeholder("Secret Key"), "s3cret"));
    EXPECT_TRUE(view->press(by_label("Save")));
    edit(store->drives()[0], false);
    EXPECT_TRUE(view->type(by_placeholder("Access Key ID"), "2"));
    EXPECT_TRUE(view->press(by_label("Save")));
    // Each entry pairs a keychain write with the accounts in the file just before it. AKNEW and
    // AKID2 are added while the file does not name them yet, and AKID is removed when the file
    // already has AKID2 in its place. Stopping between any two steps leaves each named account
    // with its secret.
    EXPECT_EQ(keys.writes, (std::vector<std::string>{"add AKNEW: AKID", "add AKID2: AKID AKNEW",
                                                     "remove AKID: AKID2 AKNEW"}));
    EXPECT_EQ(KeyChain::load("AKID2", "http://s3.test"), "old-secret");
    // The local store ends with this function, while the view is destroyed later, in TearDown. The
    // default must point back to the fixture's keychain before then.
    orbisk::keychain::set_default_store(&keychain.keys);
}

// A connections file that cannot be written is said so: the connection is
// not started, the sheet stays, and the old pair's secret, which the file
// still names, stays in the keychain.
TEST_F(EditorTest, SaveThatCannotWriteTheFileSaysSoAndStartsNothing) {
    keychain.keys.add("http://s3.test", "AKID", "old-secret");
    load(json::array({s3Record("a", "A")}));
    edit(store->drives()[0], false);
    // The user becomes AKID2, which changes the id too, so this Save has both an engine to retire
    // and a secret to move when the write fails.
    EXPECT_TRUE(view->type(by_placeholder("Access Key ID"), "2"));
    // A folder where the file goes: no file can be put in its place.
    std::filesystem::remove(home.path() / "data/favorites.json");
    std::filesystem::create_directory(home.path() / "data/favorites.json");
    EXPECT_TRUE(view->press(by_label("Save")));
    EXPECT_EQ(view->alert_titles(), std::vector<std::string>{"The connection could not be saved"});
    EXPECT_TRUE(view->choose_alert_button("OK"));
    // The old id's engine was retired before the write; nothing is added and
    // the sheet is not closed.
    EXPECT_EQ(calls, std::vector<std::string>{"retire a"});
    EXPECT_EQ(KeyChain::load("AKID", "http://s3.test"), "old-secret");
}

TEST_F(EditorTest, DeleteAsksThenRemovesTheConnectionAndItsUnsharedSecret) {
    keychain.keys.add("http://s3.test", "AKID", "secret");
    load(json::array({s3Record("a", "A"), s3Record("b", "B", "OTHER")}));
    edit(store->drives()[0], false);
    EXPECT_TRUE(view->press(by_label("Delete Connection")));
    EXPECT_EQ(view->alert_titles(), std::vector<std::string>{"Are you sure you want to delete this connection?"});
    EXPECT_TRUE(view->choose_alert_button("Cancel"));
    // Pressing the button only asks. Up to the confirmation no callback has run and the list is as
    // it was loaded.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(store->drives().size(), 2u);
    EXPECT_TRUE(view->press(by_label("Delete Connection")));
    EXPECT_TRUE(view->choose_alert_button("Delete"));
    EXPECT_EQ(calls, std::vector<std::string>{"remove a"});
    ASSERT_EQ(store->drives().size(), 1u);
    // The editor must not keep showing a connection that is gone, so its binding is set to one
    // that remains, the very object in the list.
    EXPECT_EQ(editing, store->drives()[0]);
    // "b" uses another account, so nothing else needs this item and it goes with the connection.
    EXPECT_EQ(KeyChain::load("AKID", "http://s3.test"), std::nullopt);
}

TEST_F(EditorTest, TestConnectionShowsItsAnswerOnlyUnderTheTestedConnection) {
    load(json::array({s3Record("a", "A"), s3Record("b", "B", "AKB")}));
    // A copy by value, taken before the test runs. A reference would change along with the record
    // and the comparison below would prove nothing.
    const json recordBefore = store->drives()[0]->driveJSON;
    edit(store->drives()[0], false);
    answer = {"success", std::nullopt};
    EXPECT_TRUE(view->press(by_label("Test Connection")));
    ASSERT_EQ(tested.size(), 1u);
    EXPECT_EQ(json::parse(tested[0].first)["type"], "s3");
    // The record and the secret travel as two arguments, so the password must not appear in the
    // record as well.
    EXPECT_FALSE(json::parse(tested[0].first).contains("password"));
    EXPECT_EQ(view->read(by_id("test-result")).label, "success");
    EXPECT_TRUE(editing->testedConnection);
    // The edited connection's record is not touched by the test's copy.
    EXPECT_EQ(store->drives()[0]->driveJSON, recordBefore);
    // Another connection in the editor: A's answer is not shown under B.
    editing = store->drives()[1];
    // Assigning editing notifies nobody, since it is a plain member of the fixture. Announcing a
    // change on the store, which the view observes, makes it build again and read the binding
    // anew.
    store->objectWillChange();
    settle();
    EXPECT_FALSE(view->find(by_id("test-result")));
    // A renewed token replaces the secret in the connection and the keychain.
    answer = {"success", std::string("rotated")};
    EXPECT_TRUE(view->press(by_label("Test Connection")));
    EXPECT_EQ(editing->password(), "rotated");
    EXPECT_EQ(KeyChain::load("AKB", "http://s3.test"), "rotated");
}

TEST_F(EditorTest, ATestAnsweredAfterTheEditorMovedOnIsNotShown) {
    load(json::array({s3Record("a", "A"), s3Record("b", "B", "AKB")}));
    std::function<void()> pending;
    // Keeps the work instead of running it, so the test decides when the answer arrives and can
    // change the connection while it is outstanding.
    host->background = [&](std::function<void()> work) { pending = std::move(work); };
    edit(store->drives()[0], false);
    EXPECT_TRUE(view->press(by_label("Test Connection")));
    EXPECT_EQ(view->read(by_id("test-result")).label, "Testing...");
    EXPECT_FALSE(view->read(by_label("Test Connection")).enabled);
    editing = store->drives()[1];
    store->objectWillChange();
    settle();
    // The running test belongs to "a", so it must not block the button for "b".
    EXPECT_TRUE(view->read(by_label("Test Connection")).enabled);
    answer = {"Access Denied", std::nullopt};
    // Runs the held work, which picks up the "Access Denied" set just above. Its answer arrives
    // while "b" is in the editor and must stay hidden there.
    pending();
    settle();
    EXPECT_FALSE(view->find(by_id("test-result")));
    editing = store->drives()[0];
    store->objectWillChange();
    settle();
    // The late answer was kept with the connection it was asked for, and shows once that one is
    // back in the editor.
    EXPECT_EQ(view->read(by_id("test-result")).label, "Access Denied");
}

TEST_F(EditorTest, B2KeepsItsKeyIdAsTheAccountAndOldRecordsMoveItThere) {
    // B2 has no server field, so its items are filed under an empty server and told apart by the
    // key ID alone.
    keychain.keys.add("", "KEY1", "app-key-1");
    // An old record holds the key ID in port and leaves username empty. Loading moves it, after
    // which the lookup under KEY1 finds the secret.
    load(json::array({{{"id", "x"}, {"name", "Old B2"}, {"type", "b2"}, {"username", ""}, {"host", ""}, {"port", "KEY1"}}}));
    const auto& old = store->drives()[0];
    EXPECT_EQ(old->username(), "KEY1");
    EXPECT_EQ(old->port(), "");
    EXPECT_EQ(old->password(), "app-key-1");
    // Two new B2 connections keep their own keys.
    for (const auto& [key, secret] : std::vector<std::pair<std::string, std::string>>{{"KEY2", "k2"}, {"KEY3", "k3"}}) {
        edit(fresh("b2", "B2 " + key), true);
        EXPECT_TRUE(view->type(by_placeholder("keyID"), key));
        EXPECT_TRUE(view->type(by_placeholder("applicationKey"), secret));
        EXPECT_TRUE(view->press(by_label("Save")));
    }
    // Both connections have the same empty server. If the key ID were not used as the account, the
    // second Save would overwrite the first one's secret.
    EXPECT_EQ(KeyChain::load("KEY2", ""), "k2");
    EXPECT_EQ(KeyChain::load("KEY3", ""), "k3");
    // A second store with its own defaults file shares only the connections file and the keychain
    // with the first. Finding the secrets here shows that those two are enough to restore a
    // connection.
    Store again((home.path() / "data/favorites.json").string(), orbisk::defaults::Defaults(home.path() / "defaults2.json"));
    ASSERT_EQ(again.drives().size(), 3u);
    EXPECT_EQ(again.drives()[1]->password(), "k2");
    EXPECT_EQ(again.drives()[2]->password(), "k3");
}

TEST_F(EditorTest, APasswordLeftInTheRecordMovesToTheKeychain) {
    json r = s3Record("a", "A");
    r["password"] = "from-file";
    load(json::array({r}));
    EXPECT_EQ(store->drives()[0]->password(), "from-file");
    // The move happens on loading, before any save, so the secret is in the keychain by the time
    // the record is rewritten without it.
    EXPECT_EQ(KeyChain::load("AKID", "http://s3.test"), "from-file");
    ASSERT_TRUE(store->saveFavorites());
    EXPECT_EQ(file().find("from-file"), std::string::npos);
}

namespace {

// The accounts pane with the store and the sign-in model in its environment.
class PaneTest : public EditorTest {
protected:
    // The builder reads store and oauth through this each time it runs. The added callback stands
    // where the application would open the sheet for a new connection, and notes only the tag of
    // the chosen kind.
    void show() {
        view = std::make_unique<HeadlessHost>(main, [this] {
            return Group({AccountsPane([this](int tag) { added.push_back(tag); }, host)})
                .environmentObject(store)
                .environmentObject(oauth);
        });
        settle();
    }
    // Plays the end of a browser sign-in by filling the model and letting the pane react. Called
    // with empty strings it clears the model again. The meaning of tenant depends on the kind: a
    // short name for OneDrive for Business, a full address for SharePoint.
    void signIn(DriveType kind, const std::string& user, const std::string& tenant, const std::string& token) {
        oauth->objectWillChange();
        oauth->driveType = kind;
        oauth->username = user;
        oauth->o365Tenant = tenant;
        oauth->refreshToken = token;
        settle();
    }
    std::shared_ptr<OAuthModel> oauth = std::make_shared<OAuthModel>();
    std::vector<int> added;
};

} // namespace

TEST_F(PaneTest, SelectionFollowsTheListAndPutsTheConnectionIntoTheEditor) {
    load(json::array({s3Record("a", "A"), s3Record("b", "B", "U2"), s3Record("c", "C", "U3")}));
    show();
    EXPECT_EQ(store->editingDrive, store->drives()[0]);  // the first, itself
    EXPECT_TRUE(view->choose(by_id("accounts"), "B"));
    // Drives are compared by pointer, so the editor has to work on the object in the list; an
    // equal copy would fail here.
    EXPECT_EQ(store->editingDrive, store->drives()[1]);
    EXPECT_EQ(view->read(by_placeholder("Nickname")).value, "B");
    EXPECT_TRUE(said.empty());
    // One more connection: it is selected and edited.
    auto list = store->drives();
    list.push_back(std::make_shared<Drive>("d", "D", "s3", "U4", "http://s3.test", "", json::object()));
    store->setDrives(list);
    settle();
    // Choosing "B" left said empty, so this line comes from the changed count alone and appears
    // once for one added connection.
    EXPECT_EQ(said, std::vector<std::string>{"Drive count changed"});
    EXPECT_EQ(store->editingDrive, store->drives()[3]);
    // None left: no editor.
    store->setDrives({});
    // With an empty list there is nothing to select, so the pane must drop the editor instead of
    // keeping the last connection in it.
    store->objectWillChange();
    settle();
    EXPECT_FALSE(view->find(by_placeholder("Nickname")));
    // The + menu asks for the chosen kind.
    EXPECT_TRUE(view->choose(by_id("add-connection"), "Backblaze B2..."));
    EXPECT_EQ(added, std::vector<int>{driveTypeTag(DriveType::b2)});
}

TEST_F(PaneTest, ASignInFillsOnlyTheConnectionOfItsOwnKind) {
    load(json::array());
    show();
    struct Case {
        DriveType signedIn;
        std::string adding;  // type of the connection being added
        std::string server, user;  // "" : untouched
    };
    const std::vector<Case> cases{
        {DriveType::onedrivebusiness, "onedrivebusiness", "https://contoso-my.sharepoint.com/_api/v2.0/me",
         "https://contoso-my.sharepoint.com"},
        {DriveType::sharepoint, "sharepoint", "https://contoso.sharepoint.com", "https://contoso.sharepoint.com"},
        {DriveType::gdrive, "gdrive", typeServer(DriveType::gdrive), "me@example.com"},
        {DriveType::box, "box", "https://app.box.com", "me@example.com"},
        // A kind without sign-in never takes a token as its secret.
        {DriveType::s3, "s3", "", ""},
        // A late token of another sign-in leaves the connection being added alone.
        {DriveType::dropbox, "webdav", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adding);
        store->newDrive = std::make_shared<Drive>("", "New", c.adding, "", "", "", json::object());
        signIn(c.signedIn, "me@example.com",
               c.signedIn == DriveType::sharepoint ? "https://contoso.sharepoint.com" : "contoso", "token-1");
        EXPECT_EQ(store->newDrive->server(), c.server);
        EXPECT_EQ(store->newDrive->username(), c.user);
        // An empty server in the table marks a connection that was to be left alone, so its
        // password must be empty as well.
        EXPECT_EQ(store->newDrive->password(), c.server.empty() ? "" : "token-1");
        // Clears the token after the checks, so that the next connection being added is not met by
        // the one from this case.
        signIn(c.signedIn, "", "", "");
    }
}

TEST_F(PaneTest, TheSheetShowsTheEditorOrTheWaitForTheBrowser) {
    load(json::array());
    show();
    oauth->objectWillChange();
    oauth->driveType = DriveType::gdrive;
    oauth->showOAuthSheet = true;
    store->newDrive = std::make_shared<Drive>("", "Google Drive", "gdrive", "", "", "", json::object());
    settle();
    // A gdrive connection has no user or secret before the sign-in ends, so the sheet shows the
    // wait. Cancel must also lower the flag, or the sheet would come straight back.
    EXPECT_TRUE(view->find(by_label("Connecting to your Google Drive account")));
    EXPECT_TRUE(view->press(by_label("Cancel")));
    EXPECT_FALSE(oauth->showOAuthSheet);
    oauth->objectWillChange();
    // The same flag is raised for gcloud, but this kind shows the editor at once. The kind decides
    // what the sheet holds, not the flag.
    oauth->driveType = DriveType::gcloud;
    oauth->showOAuthSheet = true;
    store->newDrive = std::make_shared<Drive>("", "Google Cloud Storage", "gcloud", "", "", "", json::object());
    settle();
    EXPECT_TRUE(view->find(by_placeholder("Nickname")));
    EXPECT_TRUE(view->read(by_label("Save")).enabled);
}

TEST(SiteEntries, ASiteIsSelectedOnlyByItsWholeEntry) {
    const Site a{"1", "a", "Team A", "https://t.sharepoint.com/sites/a"};
    const Site b{"2", "b", "Team B", "https://t.sharepoint.com/sites/b"};
    const std::string ea = siteEntry(a), eb = siteEntry(b);
    // An entry is the address, "^" and the display name; the first two fields of Site do not
    // appear in it.
    EXPECT_EQ(ea, "https://t.sharepoint.com/sites/a^Team A");
    struct Case {
        std::string region;
        bool a, b;
    };
    // The region holds entries separated by "|", and each piece is compared as a whole. A plain
    // text search would accept "x" followed by the entry, and comparing addresses alone would
    // accept the outdated display name.
    const std::vector<Case> cases{
        {"", false, false},
        {ea + "|" + eb, true, true},
        {"|" + ea + "||", true, false},              // empty pieces are skipped
        {"x" + ea, false, false},                    // inside a longer text
        {a.url + "^Old Name", false, false},         // another display name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        EXPECT_EQ(siteSelected(c.region, a), c.a);
        EXPECT_EQ(siteSelected(c.region, b), c.b);
    }
}

// Save checks the rows of a connection being added before it stores
// anything, and says under the row what is wrong with it; a typed secret is
// never left without the user name it is kept under.
TEST_F(EditorTest, SaveChecksRequiredRowsAndTheAddressFirst) {
    load(json::array());
    struct Case {
        std::string type, server, user, secret, port;
        std::string field, problem;  // field "" : saved
    };
    // The limits of the port are tried from both sides, 0 and 70000 inside an address and 65536 in
    // the port field. The IPv6 address must pass although it is full of colons: only the 9000
    // after the bracket is its port. The two accepted rows come last.
    const std::vector<Case> cases{
        {"s3", "https://s3.test", "", "s3cret", "", "Access Key ID", "Enter the access key ID."},
        {"s3", "https://s3.test:70000", "AK", "s3cret", "", "Endpoint",
         "The port in \"Endpoint\" must be a number from 1 to 65535, not \"70000\"."},
        {"s3", "https://s3.test:0", "AK", "s3cret", "", "Endpoint",
         "The port in \"Endpoint\" must be a number from 1 to 65535, not \"0\"."},
        {"s3", "ftp://s3.test", "AK", "s3cret", "", "Endpoint", "\"Endpoint\" must begin with https:// or http://."},
        {"s3", "https://", "AK", "s3cret", "", "Endpoint", "\"Endpoint\" names no server."},
        {"s3", "", "AK", "s3cret", "", "Endpoint", "Enter the endpoint of the storage service."},
        {"s3", "https://s3.test", "AK", "", "", "Secret Key", "Enter the secret key."},
        {"b2", "", "", "K001", "", "keyID", "Enter the key ID of the application key."},
        {"sftp", "host.test", "me", "pw", "65536", "Port",
         "The port in \"Port\" must be a number from 1 to 65535, not \"65536\"."},
        {"webdav", "http://dav.test:8080/remote", "", "pw", "", "User Name",
         "Enter the user name that the password belongs to."},
        {"webdav", "dav://dav.test", "me", "pw", "", "Address", "\"Address\" must begin with https:// or http://."},
        {"s3", "http://[::1]:9000", "AK", "s3cret", "", "", ""},
        {"webdav", "https://dav.test/remote.php/dav", "me", "pw", "", "", ""},
    };
    // Counts the accepted cases. It gives the expected size of the list and also the nickname, so
    // "Conn 1" is used again after each refusal and is still free when the first case is stored.
    int saved = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.server + " " + c.user + " " + c.port);
        calls.clear();
        auto d = fresh(c.type, "Conn " + std::to_string(saved + 1));
        d->setServer(c.server);
        d->setUsername(c.user);
        d->setPassword(c.secret);
        d->setPort(c.port);
        edit(d, true);
        EXPECT_TRUE(view->press(by_label("Save")));
        if (c.field.empty()) {
            ++saved;
            EXPECT_EQ(store->drives().size(), static_cast<std::size_t>(saved));
            EXPECT_EQ(KeyChain::load(c.user, c.server), c.secret);
            // An accepted connection has no message to look for, so the checks of the refused ones
            // are skipped.
            continue;
        }
        // No "add" and no "close": the connection is not started and the sheet stays open for the
        // correction.
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(store->drives().size(), static_cast<std::size_t>(saved));
        EXPECT_EQ(view->read(by_id("field-problem")).label, c.problem);
        // Right under the row it is about (found by its field's placeholder).
        const std::string placeholder = c.field == "Port" ? "22" : c.field == "Address" ? "server.com" : c.field;
        // The port and address rows are known in the dump by their placeholders, "22" and
        // "server.com"; the other rows are found by the name in the table.
        const auto lines = view->dump();
        // The number of lines stands for "not found". If the row is missing, row is not below
        // problem and the check fails; if the row is the last field, next keeps this value and the
        // message may come anywhere after it.
        std::size_t row = lines.size(), problem = lines.size(), next = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const bool isField = lines[i].rfind("text-field", 0) == 0 || lines[i].rfind("secure-field", 0) == 0;
            // Takes the first field with the placeholder. The branch after it takes the first
            // field below that row; fields above it do not count, because row still holds the
            // number of lines and is not less than i.
            if (isField && row == lines.size() && lines[i].find("\"" + placeholder + "\"") != std::string::npos) row = i;
            else if (isField && row < i && next == lines.size()) next = i;
            if (lines[i].find(c.problem) != std::string::npos) problem = i;
        }
        // Together the two checks place the message between its row and the next field. For a
        // missing access key ID that means after "Access Key ID" and before "Secret Key".
        EXPECT_LT(row, problem) << c.field;
        EXPECT_LT(problem, next) << c.field;
    }
}

// The connection editor's form, rows and actions.
#include "app/window/EditingDriveView.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "app/connections/KeyChain.h"
#include "platform/dispatch/dispatch.h"
#include "platform/fileprovider/fileprovider.h"

namespace orbisk::app {

namespace {

using ui::Node;

constexpr double kLabelWidth = 110;
constexpr int kFocusDelayMs = 200;

// The answer of the last connection test and the connection it belongs to.
struct TestState {
    std::string stableId;
    std::string text;
    bool running = false;
};

// The sites fetched for one SharePoint connection; a newer request replaces
// an older one's answer.
struct SitesState {
    std::string stableId;
    std::uint64_t request = 0;
    bool fetched = false;
    std::vector<Site> sites;
};

// A refusal of Save, shown under the nickname or as an alert.
struct SaveProblem {
    std::string stableId;
    std::string nickname;   // under the "Nickname" row
    std::string duplicate;  // alert text: another connection has this id
    std::string unwritten;  // alert text: the connections file was not written
    std::string field;      // the title of the row whose value Save refused
    std::string fieldText;  // why, under that row
};

Node label(const std::string& text) {
    ui::Frame column;
    column.width = kLabelWidth;
    column.alignment = ui::Alignment::trailing;
    return ui::Text(text).frame(column);
}

Node row(const std::string& title, Node field) { return ui::HStack({label(title), std::move(field)}); }

using Getter = const std::string& (Drive::*)() const;
using Setter = void (Drive::*)(std::string);

ui::Binding<std::string> bound(const DrivePtr& d, Getter get, Setter set) {
    std::weak_ptr<Drive> weak = d;
    return ui::Binding<std::string>(
        [weak, get] {
            auto drive = weak.lock();
            return drive ? ((*drive).*get)() : std::string();
        },
        [weak, get, set](std::string value) {
            auto drive = weak.lock();
            if (!drive || ((*drive).*get)() == value) return;
            drive->objectWillChange();
            drive->edit(set, get, std::move(value));
        });
}

enum class Field { plain, secure, focusing };

Node field(const DrivePtr& d, const std::string& title, const std::string& placeholder, Getter get, Setter set,
           Field kind = Field::plain) {
    Node f = kind == Field::secure ? ui::SecureField(placeholder, bound(d, get, set))
                                   : ui::TextField(placeholder, bound(d, get, set));
    f.accessibility = title;
    // Takes the keyboard focus once, a moment after the rows appear.
    if (kind == Field::focusing) f.focus_after_ms = kFocusDelayMs;
    return row(title, std::move(f));
}

const Drive* entryWithId(const Store& store, const std::string& id) {
    for (const auto& e : store.drives())
        if (e->id() == id) return e.get();
    return nullptr;
}

bool pairUsedByOthers(const Store& store, const std::string& account, const std::string& service,
                      const std::string& exceptStableId) {
    for (const auto& e : store.drives())
        if (e->stableId() != exceptStableId && e->username() == account && e->server() == service) return true;
    return false;
}

} // namespace

std::string nicknameFormProblem(const std::string& name) {
    if (std::all_of(name.begin(), name.end(), [](char c) { return c == ' ' || c == '\t'; }))
        return "Enter a nickname for this connection.";
    if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return "A nickname cannot contain line breaks, tabs or other control characters.";
    if (name.find('/') != std::string::npos) return "A nickname cannot contain \"/\".";
    // The folder is "Orbisk-" and the nickname without its blanks.
    const std::size_t bytes =
        std::string("Orbisk-").size() + static_cast<std::size_t>(std::count_if(name.begin(), name.end(), [](char c) {
            return c != ' ';
        }));
    if (bytes > kFolderNameLimit)
        return "This nickname is too long: its folder name (\"Orbisk-\" and the nickname without blanks) would have " +
               std::to_string(bytes) + " bytes, and the file system allows " + std::to_string(kFolderNameLimit) + ".";
    if (fileprovider::driveFolder(name).empty()) return "This nickname cannot name a folder.";
    return {};
}

namespace {

// Why `name` cannot name the connection `self`: not a nickname a folder can
// carry, or taken (by name or by folder) by another connection; "" when it can.
std::string nicknameProblem(const std::string& name, const Drive& self, const std::vector<DrivePtr>& drives) {
    if (std::string why = nicknameFormProblem(name); !why.empty()) return why;
    const auto folder = fileprovider::driveFolder(name);
    for (const auto& e : drives) {
        if (e->stableId() == self.stableId()) continue;
        if (e->name() == name || fileprovider::driveFolder(e->name()) == folder)
            return "Another connection is named \"" + e->name() + "\".";
    }
    return {};
}

// `base`, or `base (n)` with the smallest n whose name and folder no other
// connection has.
std::string freeNickname(const std::string& base, const Drive& self, const std::vector<DrivePtr>& drives) {
    auto taken = [&](const std::string& name) {
        const auto folder = fileprovider::driveFolder(name);
        for (const auto& e : drives)
            if (e->stableId() != self.stableId() && (e->name() == name || fileprovider::driveFolder(e->name()) == folder))
                return true;
        return false;
    };
    if (!taken(base)) return base;
    for (std::size_t n = 1;; ++n) {
        std::string candidate = base + " (" + std::to_string(n) + ")";
        if (!taken(candidate)) return candidate;
    }
}

// The rows of a kind's editor that hold a field of the connection, by
// title; kinds signed in with their provider hold their account in the
// server, user name and secret.
struct KindRow {
    const char* title;
    Getter get;
    Setter set;
};

const std::vector<KindRow>& kindRows(const std::string& type, bool* edited = nullptr) {
    static const std::vector<KindRow> s3{{"Endpoint", &Drive::server, &Drive::setServer},
                                         {"Access Key ID", &Drive::username, &Drive::setUsername},
                                         {"Secret Key", &Drive::password, &Drive::setPassword},
                                         {"Custom Region", &Drive::region, &Drive::setRegion},
                                         {"Bucket", &Drive::remotePath, &Drive::setRemotePath}};
    static const std::vector<KindRow> b2{{"keyID", &Drive::username, &Drive::setUsername},
                                         {"applicationKey", &Drive::password, &Drive::setPassword},
                                         {"Bucket", &Drive::remotePath, &Drive::setRemotePath}};
    static const std::vector<KindRow> sftp{{"Address", &Drive::server, &Drive::setServer},
                                           {"User Name", &Drive::username, &Drive::setUsername},
                                           {"Authentication", &Drive::authMethods, &Drive::setAuthMethods},
                                           {"Password", &Drive::password, &Drive::setPassword},
                                           {"Private Key File", &Drive::privateKeyFile, &Drive::setPrivateKeyFile},
                                           {"Port", &Drive::port, &Drive::setPort},
                                           {"Remote Path", &Drive::remotePath, &Drive::setRemotePath}};
    static const std::vector<KindRow> dav{{"Address", &Drive::server, &Drive::setServer},
                                          {"User Name", &Drive::username, &Drive::setUsername},
                                          {"Password", &Drive::password, &Drive::setPassword}};
    static const std::vector<KindRow> account{{"Account", &Drive::server, &Drive::setServer},
                                              {"Account", &Drive::username, &Drive::setUsername},
                                              {"Account", &Drive::password, &Drive::setPassword}};
    if (edited) *edited = true;
    if (type == "s3") return s3;
    if (type == "b2") return b2;
    if (type == "sftp") return sftp;
    if (type == "webdav" || type == "nextcloud") return dav;
    if (edited) *edited = false;
    return account;
}

// The value a field of a new connection of `type` starts with.
std::string startValue(const std::string& type, Getter get) {
    if (get == &Drive::server)
        for (DriveType kind : allDriveTypes())
            if (typeName(kind) == type) return typeServer(kind);
    if (get == &Drive::authMethods) return "password";
    return {};
}

bool typed(const Drive& d, Getter get) {
    const std::string& value = (d.*get)();
    return !value.empty() && value != startValue(d.type, get);
}

// Whether the editor of `type` has a row for the field.
bool edits(const std::string& type, Getter get) {
    bool edited = false;
    const auto& rows = kindRows(type, &edited);
    return edited && std::any_of(rows.begin(), rows.end(), [get](const KindRow& r) { return r.get == get; });
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Why a port text is no port ("" when it is one).
std::string portProblem(const std::string& title, const std::string& port) {
    if (allDigits(port) && port.size() <= 5) {
        const int number = std::stoi(port);
        if (number >= 1 && number <= 65535) return {};
    }
    return "The port in \"" + title + "\" must be a number from 1 to 65535, not \"" + port + "\".";
}

// Why an endpoint or server address cannot be reached: a scheme other than
// http or https, no server name, or a port outside 1 to 65535.
std::string addressProblem(const std::string& title, const std::string& text) {
    std::string rest = trimmed(text);
    if (const auto separator = rest.find("://"); separator != std::string::npos) {
        std::string scheme = rest.substr(0, separator);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
        if (scheme != "https" && scheme != "http")
            return "\"" + title + "\" must begin with https:// or http://.";
        rest = rest.substr(separator + 3);
    }
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string host = authority, port;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        host = close == std::string::npos ? std::string() : authority.substr(1, close - 1);
        const std::string after = close == std::string::npos ? std::string() : authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') host.clear();
        hasPort = !after.empty();
        if (hasPort) port = after.substr(1);
    } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        hasPort = true;
    }
    const bool plainHost = std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':';
    });
    if (host.empty() || !plainHost) return "\"" + title + "\" names no server.";
    if (hasPort) return portProblem(title, port);
    return {};
}

} // namespace

std::optional<FieldProblem> fieldProblem(const Drive& d, bool isNew) {
    auto blank = [](const std::string& value) { return trimmed(value).empty(); };
    // A connection being added needs its secret; a saved one keeps what it has.
    const bool noSecret = isNew && d.password().empty();
    const std::string& type = d.type;
    if (type == "s3") {
        if (blank(d.server())) return FieldProblem{"Endpoint", "Enter the endpoint of the storage service."};
        if (std::string why = addressProblem("Endpoint", d.server()); !why.empty()) return FieldProblem{"Endpoint", why};
        if (blank(d.username())) return FieldProblem{"Access Key ID", "Enter the access key ID."};
        if (noSecret) return FieldProblem{"Secret Key", "Enter the secret key."};
    } else if (type == "b2") {
        if (blank(d.username())) return FieldProblem{"keyID", "Enter the key ID of the application key."};
        if (noSecret) return FieldProblem{"applicationKey", "Enter the application key."};
    } else if (type == "sftp") {
        if (blank(d.server())) return FieldProblem{"Address", "Enter the address of the server."};
        if (blank(d.username())) return FieldProblem{"User Name", "Enter the user name."};
        if (!d.port().empty())
            if (std::string why = portProblem("Port", d.port()); !why.empty()) return FieldProblem{"Port", why};
    } else if (type == "webdav" || type == "nextcloud") {
        if (blank(d.server())) return FieldProblem{"Address", "Enter the address of the server."};
        if (std::string why = addressProblem("Address", d.server()); !why.empty()) return FieldProblem{"Address", why};
    }
    // A typed secret is kept under its user name: without one it would be kept nowhere.
    if (!d.password().empty() && blank(d.username())) {
        for (const KindRow& row : kindRows(type))
            if (row.get == &Drive::username)
                return FieldProblem{row.title, "Enter the user name that the password belongs to."};
    }
    return std::nullopt;
}

std::vector<std::string> fieldsLostByKindChange(const Drive& from, const std::string& toType) {
    std::vector<std::string> lost;
    bool edited = false;
    const auto& rows = kindRows(from.type, &edited);
    for (const KindRow& row : rows) {
        if (!typed(from, row.get) || (edited && edits(toType, row.get))) continue;
        if (std::find(lost.begin(), lost.end(), row.title) == lost.end()) lost.push_back(row.title);
    }
    return lost;
}

void carryFields(const Drive& from, const std::string& startName, Drive& into) {
    bool edited = false;
    const auto& rows = kindRows(from.type, &edited);
    if (edited)
        for (const KindRow& row : rows)
            if (typed(from, row.get) && edits(into.type, row.get)) (into.*row.set)((from.*row.get)());
    // The nickname last: an sftp connection is renamed after its server.
    if (!from.name().empty() && from.name() != startName) into.setName(from.name());
}

namespace {

struct EditingDriveViewBody {
    ui::Binding<DrivePtr> editing;
    bool isNew = false;
    std::shared_ptr<EditorHost> host;

    Node body(ui::Context& cx) const {
        using namespace ui;
        auto store = cx.environmentObject<Store>();
        DrivePtr d = editing.get();
        if (!store || !d) return EmptyView();
        cx.observe(store);
        cx.observe(d);
        auto tested = cx.state(TestState{});
        auto sites = cx.state(SitesState{});
        auto problem = cx.state(SaveProblem{});
        auto confirmDelete = cx.state(false);

        const std::string& type = d->type;
        std::vector<Node> items;
        Frame heading;
        heading.height = 50;
        std::string kindName = type;
        for (DriveType k : allDriveTypes())
            if (typeName(k) == type) kindName = rawValue(k);
        items.push_back(Image(type + "heading", kindName).resizable(50).frame(heading).padding(0, kLabelWidth, 0, 0));
        items.push_back(field(d, "Nickname", "Nickname", &Drive::name, &Drive::setName));
        const SaveProblem& shownProblem = problem.get();
        if (shownProblem.stableId == d->stableId() && !shownProblem.nickname.empty())
            items.push_back(row("", Text(shownProblem.nickname).id("nickname-problem")));
        // A row, and under it why Save refused its value.
        auto put = [&](Node node, const std::string& title) {
            items.push_back(std::move(node));
            if (shownProblem.stableId == d->stableId() && shownProblem.field == title && !shownProblem.fieldText.empty())
                items.push_back(row("", Text(shownProblem.fieldText).id("field-problem")));
        };
        static const std::vector<std::string> withoutAccount{"sftp", "webdav", "nextcloud", "b2", "gcloud", "s3"};
        if (std::find(withoutAccount.begin(), withoutAccount.end(), type) == withoutAccount.end())
            items.push_back(row("Account", Text(d->username()).id("account")));
        if (type == "sharepoint") items.push_back(siteList(cx, d, sites));

        auto status = [&](const std::string& text) {
            if (!text.empty()) items.push_back(row("Status", Text(text).id("status")));
        };
        if (type == "b2") {
            put(field(d, "keyID", "keyID", &Drive::username, &Drive::setUsername), "keyID");
            put(field(d, "applicationKey", "applicationKey", &Drive::password, &Drive::setPassword, Field::secure), "applicationKey");
            put(field(d, "Bucket", "Bucket (optional)", &Drive::remotePath, &Drive::setRemotePath), "Bucket");
        } else if (type == "s3") {
            put(field(d, "Endpoint", "Endpoint", &Drive::server, &Drive::setServer, Field::focusing), "Endpoint");
            put(field(d, "Access Key ID", "Access Key ID", &Drive::username, &Drive::setUsername), "Access Key ID");
            put(field(d, "Secret Key", "Secret Key", &Drive::password, &Drive::setPassword, Field::secure), "Secret Key");
            put(field(d, "Custom Region", "Custom Region (optional)", &Drive::region, &Drive::setRegion), "Custom Region");
            put(field(d, "Bucket", "Bucket (optional)", &Drive::remotePath, &Drive::setRemotePath), "Bucket");
        } else if (type == "sftp") {
            put(field(d, "Address", "server.com", &Drive::server, &Drive::setServer, Field::focusing), "Address");
            put(field(d, "User Name", "User Name", &Drive::username, &Drive::setUsername), "User Name");
            items.push_back(row("Authentication",
                                Picker("Authentication", bound(d, &Drive::authMethods, &Drive::setAuthMethods),
                                       {{"Password", "password", ""}, {"SSH Key", "publickey", ""}, {"SSH Agent", "agent", ""}})
                                    .accessibility_label("Authentication")));
            if (d->authMethods() == "password")
                put(field(d, "Password", "password", &Drive::password, &Drive::setPassword, Field::secure), "Password");
            if (d->authMethods() == "publickey")
                put(field(d, "Private Key File", "~/.ssh/id_rsa", &Drive::privateKeyFile, &Drive::setPrivateKeyFile), "Private Key File");
            put(field(d, "Port", "22", &Drive::port, &Drive::setPort), "Port");
            put(field(d, "Remote Path", "/var/www/project", &Drive::remotePath, &Drive::setRemotePath), "Remote Path");
            // The status of the stored entry with this id, else the record's own.
            const Drive* entry = entryWithId(*store, d->id());
            status(entry ? entry->statusMessage : d->statusMessage);
        } else if (type == "webdav" || type == "nextcloud") {
            put(field(d, "Address", "server.com", &Drive::server, &Drive::setServer, Field::focusing), "Address");
            put(field(d, "User Name", "User Name", &Drive::username, &Drive::setUsername), "User Name");
            put(field(d, "Password", "password", &Drive::password, &Drive::setPassword, Field::secure), "Password");
            status(d->statusMessage);
        }

        items.push_back(buttons(store, d, tested, problem, confirmDelete));
        const TestState& result = tested.get();
        if (result.stableId == d->stableId() && !result.text.empty())
            items.push_back(Text(result.text).id("test-result"));
        items.push_back(Spacer());

        Frame form;
        form.min_width = 280;
        form.alignment = ui::Alignment::top;
        // An alert shows while the problem's text for this connection is
        // not empty; dismissing it clears that text.
        const auto shownWhileSet = [problem, id = d->stableId()](std::string SaveProblem::*text) {
            return Binding<bool>([problem, id, text] { return problem.get().stableId == id && !(problem.get().*text).empty(); },
                                 [problem, text](bool shown) {
                                     if (shown) return;
                                     SaveProblem cleared = problem.get();
                                     (cleared.*text).clear();
                                     problem.set(std::move(cleared));
                                 });
        };
        Alert duplicate{"This connection already exists", shownProblem.duplicate, {{"OK", nullptr}}};
        Binding<bool> duplicateShown = shownWhileSet(&SaveProblem::duplicate);
        Alert unwritten{"The connection could not be saved", shownProblem.unwritten, {{"OK", nullptr}}};
        Binding<bool> unwrittenShown = shownWhileSet(&SaveProblem::unwritten);
        Alert removal{"Are you sure you want to delete this connection?", "This cannot be undone",
                      {{"Delete", [self = *this, store, d] { self.remove(store, d); }, AlertButton::Role::destructive},
                       {"Cancel", nullptr, AlertButton::Role::cancel}}};
        Node form_ = VStack({VStack({VStack(std::move(items)).padding(20, 12, 0, 12).frame(form).alert_when(duplicateShown, std::move(duplicate))})
                                 .alert_when(unwrittenShown, std::move(unwritten))})
                         .alert_when(confirmDelete.binding(), std::move(removal));
        if (!isNew) return form_;
        // Another kind asked for while this connection is being added, when
        // it would drop what was typed here: the user decides.
        const Store::KindQuestion& question = store->kindQuestion;
        const int tag = question.stableId == d->stableId() ? question.tag : -1;
        Binding<bool> asking([store, id = d->stableId()] { return store->kindQuestion.stableId == id && !store->kindQuestion.text.empty(); },
                             [store](bool shown) {
                                 if (shown) return;
                                 store->objectWillChange();
                                 store->kindQuestion = {};
                             });
        Alert change{"Change the kind of this connection?", question.text,
                     {{"Change", [host = host, tag] {
                           if (host && host->changeKind) host->changeKind(tag);
                       }},
                      {"Keep Editing", nullptr, AlertButton::Role::cancel}}};
        return VStack({std::move(form_)}).alert_when(asking, std::move(change));
    }

    Node siteList(ui::Context& cx, const DrivePtr& d, const ui::State<SitesState>& sites) const {
        using namespace ui;
        (void)cx;
        const SitesState& now = sites.get();
        std::vector<Node> content;
        if (now.stableId != d->stableId() || now.sites.empty()) {
            content.push_back(Text("Loading sites..."));
        } else {
            std::vector<Node> rows;
            for (const Site& site : now.sites) rows.push_back(SiteRow(d, site));
            content.push_back(ScrollView(std::move(rows)));
        }
        Frame box;
        box.min_height = 160;
        // Fetched for this connection whenever the list appears or another
        // connection comes into the editor; only the newest request's answer
        // is kept, and only for the connection it was made for.
        std::weak_ptr<Drive> weak = d;
        auto fetch = [sites, weak, host = host] {
            auto drive = weak.lock();
            if (!drive || !host || !host->fetchSites) return;
            SitesState next;
            next.stableId = drive->stableId();
            next.request = sites.get().request + 1;
            const std::uint64_t request = next.request;
            sites.set(next);
            host->fetchSites(drive->password(), [sites, request, id = next.stableId](std::vector<Site> found) {
                dispatch::main_queue().async([sites, request, id, found = std::move(found)] {
                    if (sites.get().request != request || sites.get().stableId != id) return;
                    SitesState done = sites.get();
                    done.fetched = true;
                    done.sites = found;
                    sites.set(std::move(done));
                });
            });
        };
        Node list = GroupBox("Site List", std::move(content)).frame(box).id("site-list");
        if (now.stableId != d->stableId() && host && host->fetchSites) {
            // Another connection than the one the sites belong to.
            dispatch::main_queue().async(fetch);
        }
        return list;
    }

    Node buttons(const std::shared_ptr<Store>& store, const DrivePtr& d, const ui::State<TestState>& tested,
                 const ui::State<SaveProblem>& problem, const ui::State<bool>& confirmDelete) const {
        using namespace ui;
        std::vector<Node> row{Spacer()};
        row.push_back(Button("Save", [self = *this, store, d, problem] { self.save(store, d, problem); }).disable(!(d->dirty || isNew)));
        if (isNew) {
            row.push_back(Button("Cancel", [host = host] {
                if (host && host->closeSheet) host->closeSheet();
            }));
        } else {
            row.push_back(Button("Delete Connection", [confirmDelete] { confirmDelete.set(true); }));
        }
        const bool running = tested.get().running && tested.get().stableId == d->stableId();
        row.push_back(Button("Test Connection", [self = *this, store, d, tested] { self.test(store, d, tested); }).disable(running));
        Frame wide;
        wide.max_width = kInfinity;
        wide.alignment = Alignment::trailing;
        return HStack(std::move(row)).frame(wide);
    }

    void test(const std::shared_ptr<Store>& store, const DrivePtr& d, const ui::State<TestState>& tested) const {
        // The copy is the record as Save would store it; the edited
        // connection stays as it is.
        auto copy = Drive::copyOf(*d);
        const std::string record = copy->recordText(), secret = copy->password(), sid = d->stableId();
        tested.set({sid, "Testing...", true});
        auto run = host && host->testConnection ? host->testConnection : runConnectionTest;
        std::weak_ptr<Store> weakStore = store;
        std::weak_ptr<Drive> weakDrive = d;
        auto work = [run, record, secret, sid, tested, weakStore, weakDrive] {
            ConnectionTestAnswer answer = run(record, secret);
            dispatch::main_queue().async([answer = std::move(answer), sid, tested, weakStore, weakDrive] {
                auto drive = weakDrive.lock();
                if (drive && answer.text == "success") drive->testedConnection = true;
                // A secret the service renewed replaces the old one, which no
                // longer works: in the edited connection, in its stored entry
                // and in the keychain.
                if (drive && answer.renewedSecret) {
                    drive->objectWillChange();
                    drive->setPassword(*answer.renewedSecret);
                    if (auto s = weakStore.lock())
                        for (const auto& e : s->drives())
                            if (e->stableId() == sid) e->setPassword(*answer.renewedSecret);
                    if (!drive->username().empty())
                        KeyChain::save(drive->username(), drive->server(), *answer.renewedSecret);
                }
                if (tested.get().stableId == sid) tested.set({sid, answer.text, false});
            });
        };
        if (host && host->background) host->background(std::move(work));
        else dispatch::global_queue(dispatch::Priority::default_).async(std::move(work));
    }

    void save(const std::shared_ptr<Store>& store, const DrivePtr& d, const ui::State<SaveProblem>& problem) const {
        const auto& drives = store->drives();
        // The stored entry of this connection: the same object identity
        // (stable id); a new connection has none.
        std::ptrdiff_t at = -1;
        if (!isNew)
            for (std::size_t i = 0; i < drives.size(); ++i)
                if (drives[i]->stableId() == d->stableId()) at = static_cast<std::ptrdiff_t>(i);
        const bool stored = at >= 0;

        // One connection is one record: a connection being added that is
        // stored already (saved from another editor) is not stored again.
        if (!stored && std::any_of(drives.begin(), drives.end(), [&](const DrivePtr& e) { return e->stableId() == d->stableId(); })) {
            problem.set({d->stableId(), "", "This connection has been saved already. Nothing was saved again.", "", "", ""});
            return;
        }
        d->objectWillChange();
        if (!stored) {
            // A new connection takes a free nickname (and folder).
            if (nicknameFormProblem(d->name()).empty() && !nicknameProblem(d->name(), *d, drives).empty())
                d->setName(freeNickname(d->name(), *d, drives));
        }
        if (std::string why = nicknameProblem(d->name(), *d, drives); !why.empty()) {
            problem.set({d->stableId(), why, "", "", "", ""});
            return;
        }

        // The id the stored connection will run under, derived before
        // anything is stored: another connection with it is the same account.
        auto candidate = Drive::copyOf(*d);
        for (const auto& e : drives)
            if (e->stableId() != d->stableId() && e->id() == candidate->id()) {
                problem.set({d->stableId(), "",
                             "\"" + e->name() + "\" already connects to this account with these settings. "
                             "Nothing was saved.",
                             "", "", ""});
                return;
            }
        if (auto refused = fieldProblem(*d, !stored)) {
            problem.set({d->stableId(), "", "", "", refused->field, refused->text});
            return;
        }
        problem.set({});
        const std::string oldId = stored ? drives[static_cast<std::size_t>(at)]->id() : std::string();
        const std::string oldAccount = d->keychainAccount(), oldService = d->keychainService();

        d->dirty = true;  // the id is derived from the fields as they are now
        d->generateID();
        d->dirty = false;
        d->statusMessage = "Connecting...";
        auto entry = Drive::copyOf(*d);
        store->objectWillChange();
        auto list = drives;
        if (stored) list[static_cast<std::size_t>(at)] = entry;
        else list.push_back(entry);
        if (!store->setDrives(std::move(list))) {
            d->dirty = true;
            problem.set({d->stableId(), "", "Another connection has the same identity. Nothing was saved.", "", "", ""});
            return;
        }
        // An id that changed leaves the old engine and its folder behind.
        if (stored && oldId != entry->id() && host && host->retireDrive) host->retireDrive(oldId);

        // The secret, only when it is known (read from the keychain or typed):
        // a keychain that could not be read at launch is not overwritten.
        // It is stored before the record and the old pair's item goes after
        // it, so that a record on disk always finds its secret, whenever the
        // program stops and whoever reads the two meanwhile.
        const bool pairChanged = !oldAccount.empty() && (oldAccount != d->username() || oldService != d->server());
        if (d->passwordKnown() && !d->password().empty() && !d->username().empty())
            KeyChain::save(d->username(), d->server(), d->password());
        std::string error;
        if (!store->saveFavorites(&error)) {
            // The file still holds the record as it was (and names the old
            // pair's secret, which stays): the connection is not started and
            // the sheet stays open for another try.
            problem.set({d->stableId(), "", "",
                         error.empty() ? std::string("The connections file could not be written.") : error, "", ""});
            return;
        }
        if (pairChanged && d->passwordKnown() && !pairUsedByOthers(*store, oldAccount, oldService, d->stableId()))
            KeyChain::remove(oldAccount, oldService);
        if (d->passwordKnown()) {
            d->keptInKeychain();
            entry->keptInKeychain();
        }
        if (host && host->addDrive) host->addDrive(entry->id());
        if (host && host->closeSheet) host->closeSheet();
    }

    void remove(const std::shared_ptr<Store>& store, const DrivePtr& d) const {
        const std::string id = d->id();
        std::string account, service;
        for (const auto& e : store->drives())
            if (e->id() == id) {
                account = e->username();
                service = e->server();
            }
        if (host && host->removeDrive) host->removeDrive(id);
        // The secret goes with the last connection that used it.
        if (!account.empty() && !pairUsedByOthers(*store, account, service, ""))
            KeyChain::remove(account, service);
        if (!store->drives().empty()) {
            store->objectWillChange();
            editing.set(store->drives().front());
        }
    }
};

} // namespace

ui::Node EditingDriveView(ui::Binding<DrivePtr> editingDrive, bool newDrive, std::shared_ptr<EditorHost> host) {
    return ui::view(EditingDriveViewBody{std::move(editingDrive), newDrive, std::move(host)});
}

} // namespace orbisk::app

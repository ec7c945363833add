// The SharePoint site picker, in one run against references:
// - fetchSites of 50 pages of 100 sites from the fake Graph (TLS on the
//   real host names, through the transport test seam) against curl doing
//   the same refresh and following the same links (target at most 1.5);
// - the editor's Site List of those 5,000 sites on the Qt host, offscreen,
//   against a bare QListView of 5,000 checkable rows (target at most 3).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <QApplication>
#include <QListView>
#include <QStandardItemModel>

#include <nlohmann/json.hpp>

#include "app/window/EditingDriveView.h"
#include "app/signin/SharepointModel.h"
#include "app/connections/Store.h"
#include "bench_ratio.h"
#include "connections/http_test_seam.h"
#include "fakes/fake_auth_servers.h"
#include "platform/dispatch/dispatch.h"
#include "platform/keychain/keychain.h"
#include "platform/ui/qt/qt_host.h"

namespace {

namespace fs = std::filesystem;
using namespace orbisk::app;

// Together with kPerPage this gives 5,000 / 100 = 50 pages. Both figures are also written out in
// the report labels in main, and editorRows picks sites[4000], so kSites has to stay above 4,000.
constexpr int kSites = 5'000;
constexpr int kPerPage = 100;
constexpr int kRounds = 4;

// Signs in to the fake SharePoint once and answers the refresh token.
std::string signedIn(orbisk_test::FakeOAuthProviders& fake, orbisk::dispatch::ManualQueue& main) {
    auto model = std::make_shared<OAuthModel>();
    const auto client = fake.clients()["sharepoint"];
    model->registrations[DriveType::sharepoint] = {client.id, client.secret};
    model->driveType = DriveType::sharepoint;
    // Running the work inline keeps the whole exchange on this thread. Only what it posts to the
    // main queue is left over, and run_until_idle delivers that.
    model->background = [](std::function<void()> work) { work(); };
    model->beginSignIn();
    const std::string location = fake.consent(model->authURL(), true);
    // The code runs from just after "code=" to the next "&". With no "&", npos - at is still
    // longer than the rest, so substr takes everything to the end. The "c=" in front makes it a
    // form of one field, which parse_form can read.
    const auto at = location.find("code=") + 5;
    model->setAuthCode(orbisk_test::parse_form("c=" + location.substr(at, location.find('&', at) - at))["c"]);
    main.run_until_idle();  // the exchange publishes on the main queue
    return model->refreshToken;
}

// Each call makes a new model that knows only the client and the refresh token, so every round
// starts with the refresh, as fetchCurl does. The callback fills a local, and an answer that never
// comes leaves it empty, which the count check in main catches.
std::vector<Site> fetchOurs(orbisk::dispatch::ManualQueue& main, const std::string& client, const std::string& token) {
    auto model = std::make_shared<SharepointModel>();
    model->clientID = client;
    model->refreshToken = token;
    model->background = [](std::function<void()> work) { work(); };
    std::vector<Site> out;
    model->fetchSites([&](std::vector<Site> sites) { out = std::move(sites); });
    main.run_until_idle();
    return out;
}

// libcurl may call this several times for one body, so the data is appended. Any return value
// other than the number of bytes received makes libcurl abort the transfer.
size_t append(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The same exchange with bare libcurl: the refresh, then every page.
std::size_t fetchCurl(orbisk_test::FakeOAuthProviders& fake, const std::string& client, const std::string& token) {
    // These entries send the real host names to the fake's own ports, while the URLs and the
    // certificate check keep the real names. All requests share the list, so it is freed only
    // after the last page.
    curl_slist* connect = nullptr;
    for (const auto& entry : fake.connect_to()) connect = curl_slist_append(connect, entry.c_str());
    auto perform = [&](const std::string& url, const std::string& post, const std::string& bearer) {
        // A new handle for each request means that no connection is carried over from one page to
        // the next.
        CURL* curl = curl_easy_init();
        std::string body;
        curl_slist* headers = nullptr;
        if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect);
        curl_easy_setopt(curl, CURLOPT_CAINFO, fake.ca_file().c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // Setting post fields turns the request into a POST, so they are set only for the refresh.
        // The page requests stay GETs.
        if (!post.empty()) curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, post.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_perform(curl);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return nlohmann::json::parse(body, nullptr, false);
    };
    const auto refreshed =
        perform("https://login.microsoftonline.com/common/oauth2/token",
                formText({{"client_id", client}, {"refresh_token", token}, {"resource", "https://graph.microsoft.com"},
                          {"grant_type", "refresh_token"}}),
                "");
    const std::string access = refreshed.value("access_token", "");
    std::size_t sites = 0;
    // The last page has no next link, so the default "" ends the loop. For 5,000 sites that makes
    // 50 page requests after the one refresh.
    for (std::string next = "https://graph.microsoft.com/v1.0/sites?search=*"; !next.empty();) {
        const auto page = perform(next, "", access);
        sites += page["value"].size();
        next = page.value("@odata.nextLink", "");
    }
    curl_slist_free_all(connect);
    return sites;
}

// The store, the host and the drive are made before the clock starts. The time covers building the
// view, showing it and handling the first events, but not tearing it down, since the result is
// computed before the locals go.
double editorRows(orbisk::dispatch::ManualQueue& queue, const std::vector<Site>& sites, const fs::path& folder) {
    auto store = std::make_shared<Store>((folder / "favorites.json").string(),
                                         orbisk::defaults::Defaults(folder / "defaults.json"));
    auto host = std::make_shared<EditorHost>();
    // The sites are handed over before the call returns, so no network time gets into the figure.
    // They are captured by reference and must outlive the host.
    host->fetchSites = [&sites](const std::string&, std::function<void(std::vector<Site>)> done) { done(sites); };
    DrivePtr drive = std::make_shared<Drive>("", "Intranet", "sharepoint", "https://contoso.sharepoint.com/",
                                             "https://contoso.sharepoint.com/", "", nlohmann::json::object());
    // The drive opens with two sites already chosen, one near the top of the list and one far
    // down.
    drive->setRegion(siteEntry(sites[10]) + "|" + siteEntry(sites[4000]));
    const auto start = bench::Steady::now();
    orbisk::ui::QtHost qt(queue, [store, host, drive] {
        orbisk::ui::Binding<DrivePtr> bound([drive] { return drive; }, [](DrivePtr) {});
        return orbisk::ui::Group({EditingDriveView(bound, false, host)}).environmentObject(store);
    });
    qt.window()->resize(500, 600);
    qt.window()->show();
    // The queue goes first, so that the changes it makes to the view are in place when Qt handles
    // its events.
    queue.run_until_idle();
    QCoreApplication::processEvents();
    return bench::since(start);
}

// The model is filled before the view gets it, so the view meets all rows at once. The model owns
// the items added to it.
double bareRows(const std::vector<Site>& sites) {
    const auto start = bench::Steady::now();
    QListView list;
    QStandardItemModel model;
    for (const Site& site : sites) {
        auto* item = new QStandardItem(QString::fromStdString(site.displayName));
        item->setCheckable(true);
        item->setCheckState(Qt::Unchecked);
        model.appendRow(item);
    }
    list.setModel(&model);
    list.resize(500, 600);
    list.show();
    QCoreApplication::processEvents();
    return bench::since(start);
}

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt reads the platform name while this object is built, so the variable has to be set before
    // it.
    QApplication app(argc, argv);
    orbisk::keychain::MemoryStore keys;
    orbisk::keychain::set_default_store(&keys);
    const fs::path folder = fs::temp_directory_path() / ("bench_app_sites." + std::to_string(::getpid()));
    fs::create_directories(folder);

    orbisk_test::FakeOAuthProviders fake;
    fake.sitesPerPage = kPerPage;
    for (int i = 0; i < kSites; ++i)
        fake.sites.push_back({"site-" + std::to_string(i), "s" + std::to_string(i), "Site " + std::to_string(i),
                              "https://contoso.sharepoint.com/sites/s" + std::to_string(i)});
    TransportTestSeam seam;
    seam.connect_to = fake.connect_to();
    seam.ca_file = fake.ca_file();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the environment variable points to it.
    std::ofstream(folder / "seam") << format_transport_test_seam(seam);
    ::setenv(kTransportTestSeamVariable, (folder / "seam").c_str(), 1);

    orbisk::VirtualClock clock;
    // Nothing posted to this queue runs until the benchmark drains it, which is why the helpers
    // above call run_until_idle themselves.
    orbisk::dispatch::ManualQueue main(clock);
    orbisk::dispatch::ScopedMainQueue scoped(main);
    const std::string client = fake.clients()["sharepoint"].id;
    const std::string token = signedIn(fake, main);
    std::vector<Site> sites;
    std::size_t counted = 0;
    const auto [ours, theirs] = bench::best_in_turns(
        kRounds, [&] { sites = fetchOurs(main, client, token); }, [&] { counted = fetchCurl(fake, client, token); });
    // A side that fetched too little would look fast, so a wrong count fails the run whatever the
    // ratio. The remaining measurements are still made and printed.
    bool met = sites.size() == kSites && counted == kSites;
    if (!met) std::printf("fetched %zu sites, curl %zu: expected %d\n", sites.size(), counted, kSites);
    met &= bench::report("fetchSites 50x100", ours, theirs, false, 1.5);

    double rows = 1e9, bare = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        // The fastest round of each side counts, and 1e9 seconds is only a start that the first
        // round replaces.
        bare = std::min(bare, bareRows(sites));
        rows = std::min(rows, editorRows(main, sites, folder));
    }
    met &= bench::report("Site List 5,000 rows", rows, bare, false, 3);

    std::error_code ec;
    fs::remove_all(folder, ec);
    // The default store points to a local of main, so it is reset before that local goes.
    orbisk::keychain::set_default_store(nullptr);
    return met ? 0 : 1;
}

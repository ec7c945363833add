// The SharePoint site picker: switching sites on and off in the selection
// text (whole entries only), the rows in a saved connection's editor, and
// the site fetch (its requests, pages, failures and delivery on the main
// queue) against a scripted transport run inline.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/signin/SharepointModel.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ui/headless_host.h"

using namespace orbisk::app;
using nlohmann::json;

namespace {

// Sites shared by the switching and the row tests. A stored entry is the url, a caret and the
// display name, so two sites are the same entry only when both parts agree.
const Site A{"1", "a", "Team A", "https://t.sharepoint.com/sites/a"};
const Site B{"2", "b", "Team B", "https://t.sharepoint.com/sites/b"};
const Site C{"3", "c", "Team C", "https://t.sharepoint.com/sites/c"};
const Site Ops{"4", "ops", "Ops", "https://t.sharepoint.com/sites/ops"};

// Builds the expected selection text: entries in the given order with "|" between them and none at
// either end, so join({A}) is A's entry alone.
std::string join(std::initializer_list<Site> sites) {
    std::string out;
    for (const Site& s : sites) out += (out.empty() ? "" : "|") + siteEntry(s);
    return out;
}

} // namespace

// Each step starts from its own region, so no step depends on the result of the one before.
TEST(SiteSwitching, OnlyWholeEntriesAreAddedAndRemoved) {
    struct Step {
        std::string region;
        Site site;
        bool on;
        std::string expected;
    };
    // It has the url of Ops under another name. A match by url alone would take it for Ops and
    // remove it when Ops is switched off.
    const std::string opsTeam = Ops.url + "^Ops Team";  // stored before the site was renamed
    // A leading "|" is dropped by an addition: "|B|C" with A switched on gives "B|C|A". The last
    // step puts an "x" before A's entry; a plain substring search would find A there and add
    // nothing.
    const std::vector<Step> steps{
        {"", A, true, join({A})},
        {join({A}), B, true, join({A, B})},
        {join({A, B}), A, true, join({A, B})},  // already there: unchanged, not moved
        {join({A, B, C}), B, false, join({A, C})},
        {join({A, B, C}), C, false, join({A, B})},
        {join({A, B, C}), A, false, join({B, C})},
        {"|" + join({B, C}), A, true, join({B, C, A})},
        {join({A}), A, false, ""},
        // A renamed site is not the stored entry: it shows off and switching
        // it on adds it; switching it off leaves the other entry whole.
        {opsTeam, Ops, true, opsTeam + "|" + siteEntry(Ops)},
        {opsTeam + "|" + siteEntry(Ops), Ops, false, opsTeam},
        {opsTeam, Ops, false, opsTeam},
        {"x" + siteEntry(A), A, true, "x" + siteEntry(A) + "|" + siteEntry(A)},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(switchSite(s.region, s.site, s.on), s.expected) << s.region << " " << s.site.displayName << " " << s.on;
        // Asked of the expected text, not of the result, so a wrong switchSite fails only the line
        // above and this one judges siteSelected alone.
        EXPECT_EQ(siteSelected(s.expected, s.site), s.on) << s.expected;
    }
    EXPECT_FALSE(siteSelected(opsTeam, Ops));
}

TEST(SiteRows, SwitchingEditsTheConnectionTheEditorShows) {
    orbisk::VirtualClock clock;
    // The clock, the queue and the scope are destroyed in reverse order, so each outlives what was
    // built on it.
    orbisk::dispatch::ManualQueue main(clock);
    orbisk::dispatch::ScopedMainQueue scoped(main);
    // A saved connection, not the template of a new one.
    auto saved = std::make_shared<Drive>("", "Intranet", "sharepoint", "https://t.sharepoint.com", "https://t.sharepoint.com",
                                         "", json::object());
    saved->setRegion("|" + siteEntry(B));
    // Cleared after the region is set, so that the true value checked at the end can come only
    // from the toggles.
    saved->dirty = false;
    // Passed to no row: its region must stay empty while the rows edit the saved connection.
    auto untouched = std::make_shared<Drive>("", "New", "sharepoint", "", "", "", json::object());
    orbisk::ui::HeadlessHost view(main, [&] {
        return orbisk::ui::VStack({SiteRow(saved, A), SiteRow(saved, B), SiteRow(saved, C)});
    });
    view.settle();
    using orbisk::ui::by_label;
    EXPECT_EQ(view.read(by_label("Team A")).value, "off");
    EXPECT_EQ(view.read(by_label("Team B")).value, "on");  // behind a leading "|"
    ASSERT_TRUE(view.toggle(by_label("Team A")));
    ASSERT_TRUE(view.toggle(by_label("Team C")));
    ASSERT_TRUE(view.toggle(by_label("Team B")));
    // Traced through the toggles: "|B" becomes "B|A", then "B|A|C", and without B "A|C". The order
    // is that of switching on.
    EXPECT_EQ(saved->region(), join({A, C}));
    EXPECT_TRUE(saved->dirty);
    EXPECT_EQ(untouched->region(), "");
}

namespace {

// A good reply to start from. Failure cases take one and change only its status, media type or
// body, so a single difference explains the outcome.
SignInReply jsonReply(const json& body) {
    SignInReply r;
    r.status = 200;
    r.mediaType = "application/json";
    r.body = body.dump();
    return r;
}

// Sites are numbered from the first argument: sitesPage(2, 1, "") holds only "Site 2". An empty
// next leaves the link out altogether, which marks the last page.
json sitesPage(int from, int count, const std::string& next) {
    json value = json::array();
    for (int i = from; i < from + count; ++i)
        value.push_back({{"id", std::to_string(i)},
                         {"name", "s" + std::to_string(i)},
                         {"displayName", "Site " + std::to_string(i)},
                         {"webUrl", "https://t.sharepoint.com/sites/" + std::to_string(i)}});
    json page = {{"value", value}};
    if (!next.empty()) page["@odata.nextLink"] = next;
    return page;
}

// Replaces the model's hooks so that a fetch needs neither threads nor a network. The scripted
// replies are used up front to back, and only the main queue has to be run by the test.
class SiteFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        model->clientID = "5e6f7a8b-0000-4000-8000-000000005e0a";
        // The slash is there to show the form encoding: the request body must carry it as %2F.
        model->refreshToken = "rt/1";
        model->trace = [this](const std::string& line) { lines.push_back(line); };
        model->background = [](std::function<void()> work) { work(); };
        model->transport = [this](const SignInRequest& r, std::chrono::milliseconds) {
            // Recorded before a reply is chosen, so a request that gets no answer is counted too.
            requests.push_back(r);
            // A used-up script stands for no answer, so a test makes any request fail by scripting
            // too few replies.
            if (replies.empty()) return SignInReply{true, 0, "", ""};
            SignInReply next = replies.front();
            replies.erase(replies.begin());
            return next;
        };
    }
    // The count is never reset within a test, so a second fetch in the same test is expected to
    // bring it to 2.
    void fetch() {
        model->fetchSites([this](std::vector<Site> sites) {
            delivered = std::move(sites);
            ++deliveries;
        });
    }

    orbisk::VirtualClock clock;
    orbisk::dispatch::ManualQueue main{clock};
    orbisk::dispatch::ScopedMainQueue scoped{main};
    std::shared_ptr<SharepointModel> model = std::make_shared<SharepointModel>();
    std::vector<SignInRequest> requests;
    std::vector<SignInReply> replies;
    std::vector<std::string> lines;
    std::vector<Site> delivered;
    int deliveries = 0;
};

} // namespace

TEST_F(SiteFetchTest, TheRefreshThenEveryPageIsDeliveredOnTheMainQueue) {
    const std::string page2 = "https://graph.microsoft.com/v1.0/sites?search=*&$skiptoken=2";
    replies = {jsonReply({{"access_token", "at"}, {"refresh_token", "dropped"}}), jsonReply(sitesPage(0, 2, page2)),
               jsonReply(sitesPage(2, 1, ""))};
    // The background work runs inline here, so a count of zero afterwards shows that the result is
    // posted to the main queue and not handed over directly.
    fetch();
    EXPECT_EQ(deliveries, 0);  // nothing before the main queue runs
    main.run_until_idle();
    ASSERT_EQ(deliveries, 1);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[2].displayName, "Site 2");
    EXPECT_EQ(model->accessToken, "at");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].url, "https://login.microsoftonline.com/common/oauth2/token");
    EXPECT_EQ(requests[0].body,
              "client_id=5e6f7a8b-0000-4000-8000-000000005e0a&refresh_token=rt%2F1&resource=https%3A%2F%2Fgraph.microsoft.com"
              "&grant_type=refresh_token");
    EXPECT_EQ(requests[1].url, "https://graph.microsoft.com/v1.0/sites?search=*");
    EXPECT_EQ(requests[2].url, page2);
    // The token from the refresh reply goes with the request for the following page as well.
    EXPECT_EQ(requests[2].headers.at(0).second, "Bearer at");
}

TEST_F(SiteFetchTest, FailuresWriteTheirLineAndDeliverNothing) {
    struct Case {
        std::string name;
        std::vector<SignInReply> replies;
        std::vector<std::string> lines;
    };
    SignInReply refused = jsonReply({{"error", "invalid_grant"}});
    refused.status = 400;
    // Status and body are good; only the media type is wrong, so that check alone must produce the
    // line.
    SignInReply html = jsonReply(json::object());
    html.mediaType = "text/html";
    SignInReply listingRefused = jsonReply(json::object());
    listingRefused.status = 401;
    const SignInReply token = jsonReply({{"access_token", "at"}});
    // The cut body has 16 bytes, so the parser reports byte 17, one past the end. In the last case
    // a page was already read, yet nothing partial is delivered.
    const std::vector<Case> cases{
        {"no answer", {}, {"Client error!"}},
        {"refresh refused", {refused}, {}},
        {"refresh html", {html}, {"response is not json"}},
        {"refresh not json", {[] { SignInReply r = jsonReply(json::object()); r.body = "{\"access_token\":"; return r; }()},
         {"JSON error: at byte 17"}},
        {"listing refused", {token, listingRefused}, {"Oops!! there is server error!"}},
        {"listing without value", {token, jsonReply({{"other", 1}})}, {}},
        {"second page unanswered", {token, jsonReply(sitesPage(0, 1, "https://graph.microsoft.com/v1.0/sites?x"))},
         {"Client error!"}},
    };
    for (const auto& c : cases) {
        lines.clear();
        replies = c.replies;
        fetch();
        main.run_until_idle();
        // Not reset between cases: a single stray delivery fails every later case as well.
        EXPECT_EQ(deliveries, 0) << c.name;
        EXPECT_EQ(lines, c.lines) << c.name;
    }
}

TEST_F(SiteFetchTest, LinksOffTheGraphHostAndSitesOffHttpsAreNotFollowedAndPagesAreBounded) {
    // The host name is right but the scheme is plain http, which is enough for the link to be
    // refused.
    json page = sitesPage(0, 1, "http://graph.microsoft.com/v1.0/sites?search=*&$skiptoken=1");
    page["value"].push_back({{"id", "x"}, {"displayName", "Plain"}, {"webUrl", "http://t.example/sites/x"}});
    page["value"].push_back("not an object");
    page["value"].push_back({{"id", 7}, {"displayName", nullptr}, {"webUrl", "https://t.sharepoint.com/sites/n"}});
    replies = {jsonReply({{"access_token", "at"}}), jsonReply(page)};
    fetch();
    main.run_until_idle();
    ASSERT_EQ(deliveries, 1);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].id, "");  // a member that is no text is left empty
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(lines, std::vector<std::string>{"site list link outside the Graph host ignored"});

    // A service that links page after page: cut at the bound.
    requests.clear();
    lines.clear();
    replies = {jsonReply({{"access_token", "at"}})};
    // Five pages more than the bound, so the stop cannot come from the script running out, which
    // would be a failure without delivery.
    for (std::size_t i = 0; i < SharepointModel::kMaxPages + 5; ++i)
        replies.push_back(jsonReply(sitesPage(static_cast<int>(i), 1, "https://graph.microsoft.com/v1.0/sites?more")));
    fetch();
    main.run_until_idle();
    EXPECT_EQ(deliveries, 2);
    EXPECT_EQ(delivered.size(), SharepointModel::kMaxPages);
    // One request for each page and one for the refresh. The pages read up to the bound are still
    // delivered.
    EXPECT_EQ(requests.size(), SharepointModel::kMaxPages + 1);
}

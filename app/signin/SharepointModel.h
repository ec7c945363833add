// The SharePoint site picker: `Site`, the sites a SharePoint sign-in
// reaches (`SharepointModel`: a refresh of the connection's token at the
// Azure AD common endpoint, then Microsoft Graph's site search, page after
// page), and the site selection text in the connection's `region` (`SiteRow`
// switches whole entries "url^displayName", joined by "|").
//
// A fetch runs its requests off the main queue (30 s each, at most
// kMaxPages pages, continuation links only on the Graph host over https)
// and delivers on the main queue. The tokens are never written to any output.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/connections/Drive.h"
#include "app/signin/OAuthModel.h"
#include "platform/ui/observable.h"
#include "platform/ui/view.h"

namespace orbisk::app {

// One SharePoint site offered in the Site List; sites are the same site
// when their ids are.
struct Site {
    std::string id, name, displayName, url;
    bool enabled = false;
    bool operator==(const Site& other) const { return id == other.id; }
};
// The entry a selected site leaves in `region`: url "^" displayName.
std::string siteEntry(const Site& site);
// Whether `region` (entries joined by "|") holds the site's entry whole.
bool siteSelected(const std::string& region, const Site& site);
// `region` with the site's entry switched on (appended unless present as a
// whole entry) or off (every whole entry equal to it removed); empty
// entries are dropped.
std::string switchSite(const std::string& region, const Site& site, bool on);

class SharepointModel : public ui::ObservableObject, public std::enable_shared_from_this<SharepointModel> {
public:
    static constexpr std::size_t kMaxPages = 100;
    static constexpr std::chrono::seconds kRequestLimit{30};

    std::string refreshToken;  // the connection's token; set before each fetch
    std::string accessToken;   // of the latest refresh (main queue)
    std::string clientID;      // the SharePoint registration
    SignInTransport transport;  // null: engineSignInTransport()
    std::function<void(std::function<void()>)> background;  // null: a global queue
    std::function<void(const std::string&)> trace;           // null: standard output

    // Fetches every site the token reaches; `done` gets them on the main
    // queue. A failure writes its trace line and calls nothing.
    void fetchSites(std::function<void(std::vector<Site>)> done);

private:
    void say(const std::string& line) const;
};

// The row of one site: a check box labelled with its name, on while
// `drive`'s `region` holds the site's entry; switching edits that
// connection (the one the editor shows) and marks it dirty.
ui::Node SiteRow(const DrivePtr& drive, const Site& site);

} // namespace orbisk::app

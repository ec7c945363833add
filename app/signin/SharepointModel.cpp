// The site picker: the selection text, the site fetch and the site rows.
#include "app/signin/SharepointModel.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/dispatch/dispatch.h"

namespace orbisk::app {

namespace {

using nlohmann::json;

constexpr const char* kTokenURL = "https://login.microsoftonline.com/common/oauth2/token";
// Serves three purposes: the resource the token is requested for, the base of the first search
// address, and the prefix every continuation link must match.
constexpr const char* kGraph = "https://graph.microsoft.com";

// Splits at each "|" and drops empty pieces: "a||b|" gives {"a", "b"}, and "" gives an empty list.
// After a trailing bar, start equals the size, where substr still validly returns "".
std::vector<std::string> entries(const std::string& region) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start <= region.size();) {
        const auto bar = region.find('|', start);
        std::string piece = region.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (!piece.empty()) out.push_back(std::move(piece));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return out;
}

// A missing member and one of another type both give "". The type is tested first because
// get<std::string>() throws on a non-string such as null.
std::string stringMember(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::string siteEntry(const Site& site) { return site.url + "^" + site.displayName; }

// Compares whole entries, not substrings, so "u^Team" is not found in a region that holds only
// "u^Team 2".
bool siteSelected(const std::string& region, const Site& site) {
    const auto list = entries(region);
    return std::find(list.begin(), list.end(), siteEntry(site)) != list.end();
}

// The other entries keep their order. Switching "a^A" off in "a^A||b^B" gives "b^B"; switching it
// on there gives "a^A|b^B", with no second copy.
std::string switchSite(const std::string& region, const Site& site, bool on) {
    const std::string entry = siteEntry(site);
    std::vector<std::string> list = entries(region);
    const bool present = std::find(list.begin(), list.end(), entry) != list.end();
    if (!on) std::erase(list, entry);
    else if (!present) list.push_back(entry);
    std::string joined;
    // No entry is empty, so joined is empty only before the first one, which therefore gets no
    // leading bar.
    for (const auto& e : list) joined += (joined.empty() ? "" : "|") + e;
    return joined;
}

void SharepointModel::say(const std::string& line) const {
    if (trace) {
        trace(line);
    } else {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
}

void SharepointModel::fetchSites(std::function<void(std::vector<Site>)> done) {
    // Keeps the model alive until the requests and their main-queue blocks are done; the model
    // must already be owned by a shared_ptr, or this throws.
    auto self = shared_from_this();
    SignInTransport send = transport ? transport : engineSignInTransport();
    // Copied before the work is handed over, so later changes to these fields cannot race with the
    // requests.
    const std::string token = refreshToken, client = clientID;
    auto work = [self, send, token, client, done = std::move(done)] {
        // Gate for both kinds of reply, checked in order: transport, status, media type. The comma
        // expressions trace and then yield false; an empty failedStatusLine leaves a bad status
        // untraced.
        auto ok = [&](const SignInReply& r, const char* failedStatusLine) {
            if (r.transportError) return self->say("Client error!"), false;
            if (r.status < 200 || r.status > 299) {
                if (*failedStatusLine) self->say(failedStatusLine);
                return false;
            }
            if (r.mediaType != "application/json") return self->say("response is not json"), false;
            return true;
        };
        SignInRequest refresh;
        refresh.method = "POST";
        refresh.url = kTokenURL;
        refresh.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
        refresh.body = formText({{"client_id", client},
                                 {"refresh_token", token},
                                 {"resource", kGraph},
                                 {"grant_type", "refresh_token"}});
        const SignInReply refreshed = send(refresh, kRequestLimit);
        if (!ok(refreshed, "")) return;
        json tokenReply;
        try {
            tokenReply = json::parse(refreshed.body);
        } catch (const json::parse_error& e) {
            // Gives the offset alone, since the exception's message can quote the text being
            // parsed, which may hold tokens.
            return self->say("JSON error: at byte " + std::to_string(e.byte));
        }
        const std::string access = tokenReply.is_object() ? stringMember(tokenReply, "access_token") : std::string();
        // The listing below uses the local copy and does not wait for this assignment.
        dispatch::main_queue().async([self, access] { self->accessToken = access; });

        std::vector<Site> sites;
        std::string next = std::string(kGraph) + "/v1.0/sites?search=*";
        for (std::size_t page = 0; !next.empty(); ++page) {
            // Tested before sending, so at most kMaxPages listings are requested; break, unlike
            // the returns below, still delivers the sites gathered so far.
            if (page == kMaxPages) {
                self->say("site list cut at " + std::to_string(kMaxPages) + " pages");
                break;
            }
            SignInRequest listing;
            listing.url = next;
            listing.headers.push_back({"Authorization", "Bearer " + access});
            const SignInReply listed = send(listing, kRequestLimit);
            // A failure on a later page also discards the earlier pages: done is not called with a
            // partial list.
            if (!ok(listed, "Oops!! there is server error!")) return;
            // With exceptions off, malformed text gives a discarded value, which the is_object()
            // test below rejects.
            const json body = json::parse(listed.body, nullptr, false);
            if (!body.is_object() || !body.contains("value")) return;
            const json& value = body["value"];
            if (value.is_array())
                for (const json& element : value) {
                    if (!element.is_object()) continue;
                    Site site;
                    site.id = stringMember(element, "id");
                    site.name = stringMember(element, "name");
                    site.displayName = stringMember(element, "displayName");
                    site.url = stringMember(element, "webUrl");
                    // The site's address receives the token: https only.
                    if (site.url.rfind("https://", 0) != 0) continue;
                    sites.push_back(std::move(site));
                }
            // The last page has no such member, so next becomes "" and the loop ends.
            next = stringMember(body, "@odata.nextLink");
            // The token goes only to the Graph host, over https.
            if (!next.empty() && next.rfind(std::string(kGraph) + "/", 0) != 0) {
                self->say("site list link outside the Graph host ignored");
                // Ends the loop as a last page would, and the sites already collected are
                // delivered.
                next.clear();
            }
        }
        dispatch::main_queue().async([self, done, sites = std::move(sites)] {
            self->objectWillChange();
            if (done) done(sites);
        });
    };
    if (background) background(std::move(work));
    else dispatch::global_queue(dispatch::Priority::default_).async(std::move(work));
}

ui::Node SiteRow(const DrivePtr& drive, const Site& site) {
    // The callbacks hold the drive weakly: once it is gone, the box reads as off and switching
    // does nothing.
    std::weak_ptr<Drive> weak = drive;
    ui::Binding<bool> on(
        [weak, site] {
            auto d = weak.lock();
            return d && siteSelected(d->region(), site);
        },
        [weak, site](bool want) {
            auto d = weak.lock();
            if (!d) return;
            d->objectWillChange();
            // Reads the region at the moment of switching, so entries changed through other rows
            // since this row was built are kept.
            d->edit(&Drive::setRegion, &Drive::region, switchSite(d->region(), site, want));
        });
    ui::Node row = ui::Toggle(site.displayName, on).accessibility_label(site.displayName);
    row.key = site.id;
    return row;
}

} // namespace orbisk::app

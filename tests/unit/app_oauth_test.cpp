// The sign-in model on the headless host: the authorisation address of each
// OAuth kind, which exchange a code starts, each exchange's requests, its
// reply tests and trace lines, the order it publishes in, and that only the
// current sign-in publishes. Requests go to a scripted transport; the
// exchanges run inline and publish through a manual main queue.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/signin/OAuthModel.h"
#include "platform/dispatch/dispatch.h"

using orbisk::app::DriveType;
using orbisk::app::OAuthModel;
using orbisk::app::SignInReply;
using orbisk::app::SignInRequest;
using orbisk::app::typeName;
using nlohmann::json;

namespace {

// Leaves the first member of SignInReply, which the unanswered replies set to true, at its
// default. A reply built here therefore stands for an answer that did arrive, whatever its status.
SignInReply reply(int status, const std::string& type, const std::string& body) {
    SignInReply r;
    r.status = status;
    r.mediaType = type;
    r.body = body;
    return r;
}

SignInReply jsonReply(const json& body) { return reply(200, "application/json", body.dump()); }

class OAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The secrets "ignored" of the two kinds that sign in at login.microsoftonline.com must
        // not be sent: their token forms are expected without a client_secret item. "O-ID" is in
        // capitals so that a change of case on its way into the address would show.
        model->registrations = {{DriveType::gdrive, {"g-id", "g-secret"}},   {DriveType::dropbox, {"d-key", "d-secret"}},
                                {DriveType::onedrive, {"O-ID", "o-secret"}}, {DriveType::onedrivebusiness, {"b-id", "ignored"}},
                                {DriveType::sharepoint, {"s-id", "ignored"}}, {DriveType::box, {"x-id", "x-secret"}}};
        model->trace = [this](const std::string& line) { lines.push_back(line); };
        // Running the work inline means the whole exchange is over when setAuthCode returns, so a
        // test can look at the requests at once. What it publishes still waits in the manual main
        // queue.
        model->background = [](std::function<void()> work) { work(); };
        model->transport = [this](const SignInRequest& r, std::chrono::milliseconds limit) {
            // The request is recorded before a reply is looked for, so even one that no test
            // scripted is counted. Tests that expect no request rely on this.
            requests.push_back(r);
            limits.push_back(limit);
            // A request beyond the script gets the same reply as the noAnswer case further down,
            // so an unexpected extra request ends as a failed exchange rather than reading from an
            // empty vector.
            if (replies.empty()) return SignInReply{true, 0, "", ""};
            SignInReply next = replies.front();
            replies.erase(replies.begin());
            return next;
        };
        model->subscribe([this] { changes.push_back(model->username + "|" + model->o365Tenant + "|" + model->refreshToken); });
    }
    // The kind is set before the sign-in begins. The model is reused inside a test, so calling
    // this again without endSignIn also stands for a user who starts over.
    void signIn(DriveType kind) {
        model->driveType = kind;
        model->beginSignIn();
    }

    std::shared_ptr<OAuthModel> model = std::make_shared<OAuthModel>();
    // The declaration order matters: the queue holds on to the clock and the scope to the queue,
    // so each is built after what it uses and destroyed before it.
    orbisk::VirtualClock clock;
    orbisk::dispatch::ManualQueue main{clock};
    orbisk::dispatch::ScopedMainQueue scoped{main};
    std::vector<SignInRequest> requests;
    std::vector<std::chrono::milliseconds> limits;
    // Shared by all exchanges and taken from the front, so the replies must be in the order in
    // which the requests will be made, across exchanges too.
    std::vector<SignInReply> replies;
    std::vector<std::string> lines, changes;
};

// For an address without a question mark, npos + 1 wraps to 0 and the whole text comes back.
std::string queryOf(const std::string& url) { return url.substr(url.find('?') + 1); }

} // namespace

TEST_F(OAuthTest, EachKindsAuthorisationAddressCarriesItsRegistrationTheLoopbackRedirectAndThisSignInsState) {
    struct Case {
        DriveType kind;
        std::string start;
        // Entries of has must match whole query items, while entries of hasNot may not occur even
        // as part of one. A bare "scope" there rules out the parameter whatever its value.
        std::vector<std::string> has, hasNot;
    };
    // The redirect is compared in its encoded form, with ":" as %3A and "/" as %2F, because it
    // travels as one query value.
    const std::string redirect = "redirect_uri=http%3A%2F%2Flocalhost%3A19080%2Foauth";
    const std::vector<Case> cases{
        {DriveType::gdrive, "https://accounts.google.com/o/oauth2/v2/auth?",
         {"response_type=code", "access_type=offline", "client_id=g-id", redirect,
          "scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive%20https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email%20"
          "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.profile",
          "code_challenge_method=S256"},
         {"g-secret"}},
        {DriveType::dropbox, "https://www.dropbox.com/oauth2/authorize?",
         {"client_id=d-key", redirect, "token_access_type=offline", "code_challenge_method=S256"},
         {"d-secret"}},
        {DriveType::onedrive, "https://login.live.com/oauth20_authorize.srf?",
         {"prompt=login", "client_id=O-ID", redirect, "scope=wl.skydrive_update%20wl.offline_access",
          "code_challenge_method=S256"},
         {"o-secret"}},
        {DriveType::onedrivebusiness, "https://login.microsoftonline.com/common/oauth2/authorize?",
         {"resource=https%3A%2F%2Fgraph.microsoft.com", "client_id=b-id", redirect, "code_challenge_method=S256"},
         {"scope", "ignored"}},
        {DriveType::sharepoint, "https://login.microsoftonline.com/common/oauth2/authorize?",
         {"client_id=s-id", redirect, "code_challenge_method=S256"},
         {"scope"}},
        // Box too gets a challenge; its secret never goes into an address.
        {DriveType::box, "https://app.box.com/api/oauth2/authorize?",
         {"client_id=x-id", redirect, "code_challenge_method=S256"},
         {"x-secret", "client_secret"}},
    };
    for (const auto& c : cases) {
        signIn(c.kind);
        const std::string url = model->authURL();
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(url.rfind(c.start, 0), 0u) << url;
        // The added ampersands give the first and last items the same borders as the others.
        // "&client_id=g-id&" then cannot match a longer value such as g-id2.
        const std::string query = "&" + queryOf(url) + "&";
        for (const auto& part : c.has) EXPECT_NE(query.find("&" + part + "&"), std::string::npos) << part << " in " << url;
        for (const auto& part : c.hasNot) EXPECT_EQ(query.find(part), std::string::npos) << part << " in " << url;
        EXPECT_EQ(model->state().size(), 64u);
        // The state is searched for without encoding it, so it must consist of characters that a
        // query carries unchanged.
        EXPECT_NE(query.find("&state=" + model->state() + "&"), std::string::npos) << url;
    }
}

TEST_F(OAuthTest, EverySignInHasItsOwnStateAndChallengeAndNoneOutsideASignIn) {
    signIn(DriveType::gdrive);
    const std::string first = model->authURL();
    const std::string firstState = model->state();
    // Begins again without ending the first sign-in, so the new state and challenge must come from
    // the start itself and not from a clean-up in endSignIn.
    signIn(DriveType::gdrive);
    EXPECT_NE(model->state(), firstState);
    auto challenge = [](const std::string& url) {
        // 15 is the length of "code_challenge=". The equals sign keeps code_challenge_method from
        // matching. The parameter must be present, or the sum would wrap to a meaningless
        // position.
        const auto at = url.find("code_challenge=") + 15;
        return url.substr(at, url.find('&', at) - at);
    };
    EXPECT_NE(challenge(model->authURL()), challenge(first));
    // 32 bytes are 256 bits: 42 characters carry 252 of them and a 43rd the last 4.
    EXPECT_EQ(challenge(first).size(), 43u);  // base64url of 32 bytes, no padding
    model->endSignIn();
    EXPECT_EQ(model->authURL(), "");
    // RFC 7636, appendix B.
    EXPECT_EQ(OAuthModel::codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(OAuthTest, KindsWithoutOAuthOrWithoutARegistrationHaveNoAddressAndACodeStartsNothing) {
    for (DriveType kind : {DriveType::s3, DriveType::b2, DriveType::gcloud, DriveType::sftp, DriveType::webdav,
                           DriveType::nextcloud}) {
        signIn(kind);
        EXPECT_EQ(model->authURL(), "");
        EXPECT_EQ(model->clientID(), "");
        // A sign-in is under way here, so it is the kind that stops the code and not the lack of a
        // sign-in.
        model->setAuthCode("code");
    }
    // Box does have OAuth, as the other tests show, so the empty address below can come only from
    // the missing registration.
    model->registrations.erase(DriveType::box);
    signIn(DriveType::box);
    EXPECT_EQ(model->authURL(), "");
    EXPECT_TRUE(requests.empty());
}

TEST_F(OAuthTest, EachKindsCodeGoesToItsTokenEndpointWithItsFormAndItsProfileRequest) {
    struct Case {
        DriveType kind;
        std::string tokenURL;
        std::vector<std::string> items;  // form names in order
        std::string profileMethod, profileURL;
    };
    const std::vector<Case> cases{
        {DriveType::gdrive, "https://accounts.google.com/o/oauth2/token",
         {"client_id", "client_secret", "redirect_uri", "code", "grant_type", "code_verifier"}, "GET",
         "https://www.googleapis.com/oauth2/v1/userinfo"},
        {DriveType::dropbox, "https://api.dropboxapi.com/oauth2/token",
         {"client_id", "client_secret", "redirect_uri", "code", "grant_type", "code_verifier"}, "POST",
         "https://api.dropboxapi.com/2/users/get_account"},
        {DriveType::onedrive, "https://login.live.com/oauth20_token.srf",
         {"client_id", "client_secret", "redirect_uri", "code", "grant_type", "code_verifier"}, "GET",
         "https://api.onedrive.com/v1.0/drive"},
        {DriveType::onedrivebusiness, "https://login.microsoftonline.com/common/oauth2/token?resource=https%3A%2F%2Fgraph.microsoft.com",
         {"client_id", "redirect_uri", "code", "grant_type", "code_verifier"}, "GET",
         "https://graph.microsoft.com/v1.0/sites/root/sharepointIds/siteUrl"},
        {DriveType::box, "https://app.box.com/api/oauth2/token",
         {"client_id", "client_secret", "redirect_uri", "code", "grant_type", "code_verifier"}, "GET",
         "https://api.box.com/2.0/users/me"},
    };
    for (const auto& c : cases) {
        // Cleared for each kind so that index 0 is its token request and index 1 its profile
        // request.
        requests.clear();
        limits.clear();
        signIn(c.kind);
        const std::string url = model->authURL();
        const auto at = url.find("code_challenge=") + 15;
        // Read before the code is handed in, while the sign-in is certainly open, and kept for
        // comparison with the verifier in the token form.
        const std::string challenge = url.substr(at, url.find('&', at) - at);
        // One pair of replies serves all the kinds, as it holds the fields each of them needs. The
        // slash in the access token shows that it reaches the Authorization header unencoded.
        replies = {jsonReply({{"access_token", "acc/ess"}, {"refresh_token", "r"}, {"account_id", "dbid:1"}}),
                   jsonReply({{"email", "e"}, {"login", "l"}, {"id", "i"}, {"value", "https://t.sharepoint.com"}})};
        // The slash and the space test the form encoding: the code must arrive as c%2Fo%20de, with
        // the space as %20 and not as a plus.
        model->setAuthCode("c/o de");
        ASSERT_EQ(requests.size(), 2u) << typeName(c.kind);
        const SignInRequest& token = requests[0];
        EXPECT_EQ(token.method, "POST");
        EXPECT_EQ(token.url, c.tokenURL);
        std::vector<std::string> names;
        for (std::size_t at = 0; at < token.body.size();) {
            // The last item has no ampersand after it, so npos is cut to the body's length. For
            // "a=1&b=2" the items end at 3 and 7, and the next start, 8, ends the loop.
            const auto end = std::min(token.body.find('&', at), token.body.size());
            const std::string item = token.body.substr(at, end - at);
            names.push_back(item.substr(0, item.find('=')));
            at = end + 1;
        }
        EXPECT_EQ(names, c.items) << token.body;
        // The verifier sent is the one whose challenge the address carried.
        const auto verifier = token.body.find("code_verifier=");
        ASSERT_NE(verifier, std::string::npos) << typeName(c.kind);
        // 14 is the length of "code_verifier=". The rest of the body can be taken as the value
        // because the verifier is the last item of every form in the table.
        EXPECT_EQ(OAuthModel::codeChallenge(token.body.substr(verifier + 14)), challenge) << typeName(c.kind);
        EXPECT_NE(token.body.find("code=c%2Fo%20de"), std::string::npos) << token.body;
        // The resource belongs in the query of the token address, where the table expects it for
        // onedrivebusiness, and not in the form.
        EXPECT_EQ(token.body.find("resource"), std::string::npos);
        EXPECT_EQ(requests[1].method, c.profileMethod);
        EXPECT_EQ(requests[1].url, c.profileURL);
        bool bearer = false;
        for (const auto& [name, value] : requests[1].headers) bearer |= name == "Authorization" && value == "Bearer acc/ess";
        EXPECT_TRUE(bearer) << typeName(c.kind);
        // One limit for the whole exchange.
        EXPECT_LE(limits[0], OAuthModel::kExchangeLimit);
        // The profile request gets at most what the token request was given. Equality is allowed,
        // since a scripted reply may take no measurable time.
        EXPECT_LE(limits[1], limits[0]);
    }
    // After the loop the requests are those of the last kind, Box, whose profile request is a GET
    // and so has no body.
    EXPECT_EQ(requests[1].body, "");
}

TEST_F(OAuthTest, ReplyTestsEndTheExchangeWithTheirTraceLineAndAReasonAndPublishNothing) {
    struct Case {
        std::string name;
        DriveType kind;
        std::vector<SignInReply> replies;
        std::string line;  // "" none
    };
    const SignInReply token = jsonReply({{"access_token", "a"}, {"refresh_token", "r"}});
    const SignInReply noAnswer{true, 0, "", ""};
    // The malformed body breaks at the "s" of secret-token: counted from 1, the brace is byte 1,
    // the quoted name 2 to 15, the colon 16, the space 17. The trace line gives that position and
    // none of the text.
    const std::vector<Case> cases{
        {"no answer", DriveType::gdrive, {noAnswer}, "Client error!"},
        {"refused code", DriveType::gdrive, {reply(400, "application/json", "{\"error\":\"invalid_grant\"}")}, ""},
        {"google typed javascript", DriveType::gdrive, {reply(200, "text/javascript", "{}")}, "response is not json"},
        {"no type", DriveType::box, {reply(200, "", "{}")}, "response is not json"},
        {"not json", DriveType::gdrive, {reply(200, "application/json", "{\"access_token\": secret-token")},
         "JSON error: at byte 18"},
        {"profile unanswered", DriveType::box, {token, noAnswer}, "Client error!"},
        {"profile 401", DriveType::box, {token, reply(401, "application/json", "{}")}, "Oops!! there is server error!"},
        {"profile html", DriveType::onedrive, {token, reply(200, "text/html", "<p>")}, "response is not json"},
        {"profile not json", DriveType::onedrive, {token, reply(200, "application/json", "{")}, ""},
        {"graph without value", DriveType::sharepoint, {token, jsonReply({{"other", 1}})}, ""},
        {"graph over http", DriveType::sharepoint, {token, jsonReply({{"value", "http://t.sharepoint.com/"}})}, ""},
        {"graph no host", DriveType::onedrivebusiness, {token, jsonReply({{"value", "https://"}})}, ""},
        {"graph dots", DriveType::onedrivebusiness, {token, jsonReply({{"value", "https://.../x"}})}, ""},
        {"graph credentials", DriveType::sharepoint, {token, jsonReply({{"value", "https://a@evil.example/"}})}, ""},
    };
    for (const auto& c : cases) {
        lines.clear();
        changes.clear();
        signIn(c.kind);
        changes.clear();
        replies = c.replies;
        model->setAuthCode("code");
        main.run_until_idle();
        // An empty line in the table means that nothing at all is traced, not that an empty line
        // is. Such a failure shows only in signInError.
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.name;
        EXPECT_EQ(model->refreshToken, "") << c.name;
        EXPECT_EQ(model->username + model->o365Tenant, "") << c.name;
        EXPECT_FALSE(model->signInError.empty()) << c.name;
        // A failed exchange also closes the sign-in, so another try needs a new beginSignIn.
        EXPECT_FALSE(model->signingIn()) << c.name;
        for (const auto& line : lines) EXPECT_EQ(line.find("secret"), std::string::npos) << c.name;
    }
}

TEST_F(OAuthTest, PublishingSetsTheAccountFirstAndTheTokenLast) {
    struct Case {
        DriveType kind;
        json token, profile;
        std::string username, tenant, refreshToken;
        std::vector<std::string> lines;
    };
    // The onedrive rows cover the name's three forms: display name with the id in brackets, the
    // bare id without an owner, and "(4f2a)" for an owner without a display name. From the site
    // address onedrivebusiness keeps the host's first label, contoso, while sharepoint keeps the
    // address.
    const std::vector<Case> cases{
        {DriveType::gdrive, {{"access_token", "a"}, {"refresh_token", "r1"}}, {{"email", "ann@example.com"}}, "ann@example.com", "", "r1", {}},
        {DriveType::gdrive, {{"access_token", "a"}}, {{"name", "no mail"}}, "", "", "", {}},
        // Dropbox's offline grant keeps its refresh token; an app without one its access token.
        {DriveType::dropbox, {{"access_token", "a"}, {"refresh_token", "dr"}, {"account_id", "x"}}, {{"email", "d@x"}}, "d@x", "", "dr", {}},
        {DriveType::dropbox, {{"access_token", "long-lived"}, {"account_id", "x"}}, {{"email", "d@x"}}, "d@x", "", "long-lived", {}},
        {DriveType::onedrive, {{"refresh_token", "o"}}, {{"id", "4f2a"}, {"owner", {{"user", {{"displayName", "Team Files"}}}}}}, "Team Files(4f2a)", "", "o", {}},
        {DriveType::onedrive, {{"refresh_token", "o"}}, {{"id", "4f2a"}}, "4f2a", "", "o", {}},
        {DriveType::onedrive, {{"refresh_token", "o"}}, {{"id", "4f2a"}, {"owner", {{"user", json::object()}}}}, "(4f2a)", "", "o", {}},
        {DriveType::box, {{"refresh_token", "b"}}, {{"login", "box@x"}}, "box@x", "", "b", {}},
        {DriveType::onedrivebusiness, {{"refresh_token", "g"}}, {{"value", "https://contoso.sharepoint.com/sites/x"}}, "", "contoso", "g", {"contoso"}},
        {DriveType::sharepoint, {{"refresh_token", "g"}}, {{"value", "https://contoso.sharepoint.com/"}}, "", "https://contoso.sharepoint.com/", "g", {"https://contoso.sharepoint.com/"}},
    };
    for (const auto& c : cases) {
        signIn(c.kind);
        // Cleared after signIn, so that what beginning a sign-in traces or announces is not
        // counted as part of the publishing.
        lines.clear();
        changes.clear();
        replies = {jsonReply(c.token), jsonReply(c.profile)};
        model->setAuthCode("code");
        EXPECT_TRUE(changes.size() <= 1u);  // nothing is published off the main queue
        main.run_until_idle();
        EXPECT_EQ(model->username, c.username);
        EXPECT_EQ(model->o365Tenant, c.tenant);
        // The model still holds the previous row's values when a row starts. The second row
        // expects an empty token after "r1", so old values must be cleared and not merely left
        // when a reply lacks them.
        EXPECT_EQ(model->refreshToken, c.refreshToken);
        EXPECT_EQ(lines, c.lines);
        // A profile without a mail address is no error: the second row ends with an empty username
        // and no reason.
        EXPECT_TRUE(model->signInError.empty());
        // The last announcement comes while the token is still empty: the
        // account is in place before the token arrives.
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back(), c.username + "|" + c.tenant + "|");
    }
}

TEST_F(OAuthTest, OnlyTheCurrentSignInPublishes) {
    std::vector<std::function<void()>> held;
    // Holds the work back instead of running it, so the test can begin or end a sign-in while an
    // exchange is still pending.
    model->background = [&](std::function<void()> work) { held.push_back(std::move(work)); };
    signIn(DriveType::gdrive);
    model->setAuthCode("first");
    signIn(DriveType::box);  // a newer add before the first answered
    model->setAuthCode("second");
    // The replaced exchange still makes both its requests and uses up the first two replies, which
    // leaves the Box pair for the second. Only its publishing is dropped.
    replies = {jsonReply({{"access_token", "a"}, {"refresh_token", "first-token"}}), jsonReply({{"email", "first@x"}}),
               jsonReply({{"access_token", "b"}, {"refresh_token", "second-token"}}), jsonReply({{"login", "second@x"}})};
    for (auto& work : held) work();
    main.run_until_idle();
    EXPECT_EQ(model->refreshToken, "second-token");
    EXPECT_EQ(model->username, "second@x");

    // Without this, held[0] below would be the first exchange's work again and not that of the
    // third.
    held.clear();
    signIn(DriveType::gdrive);
    model->setAuthCode("third");
    model->endSignIn();  // Cancel
    replies = {jsonReply({{"access_token", "a"}, {"refresh_token", "late"}}), jsonReply({{"email", "late@x"}})};
    held[0]();
    main.run_until_idle();
    // The earlier "second-token" must be gone too, so an empty token shows both that the late
    // reply was dropped and that the old value did not survive.
    EXPECT_EQ(model->refreshToken, "");
    // Cancelling is not a failure, so no reason is left for the user to see.
    EXPECT_TRUE(model->signInError.empty());
}

TEST_F(OAuthTest, ACodeOutsideASignInOrASecondCodeOfAFinishedOneStartsNothing) {
    // The kind is set by hand, without beginSignIn. It has OAuth and a registration, so only the
    // missing sign-in can hold the code back.
    model->driveType = DriveType::gdrive;
    model->setAuthCode("stray");
    EXPECT_TRUE(requests.empty());
    signIn(DriveType::gdrive);
    replies = {jsonReply({{"access_token", "a"}, {"refresh_token", "r"}}), jsonReply({{"email", "e"}})};
    model->setAuthCode("code");
    main.run_until_idle();
    EXPECT_EQ(requests.size(), 2u);
    // No replies are left by now, but the transport records a request before it looks for one, so
    // a second exchange would still raise the count above 2.
    model->setAuthCode("code");
    EXPECT_EQ(requests.size(), 2u);
}

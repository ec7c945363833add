// The OAuth sign-in of a new connection: the authorisation address of each
// OAuth kind (with this sign-in's state and a PKCE S256 challenge, which a
// provider that does not check it ignores), the loopback redirect address
// (the port the listener got), the code
// exchange per provider on the engine's HTTP transport, and the published
// outcome (account, tenant, token, or the reason the sign-in failed).
//
// A sign-in has a number. beginSignIn() starts a new one (new state, new
// verifier); endSignIn() and every later beginSignIn() drop what earlier
// sign-ins still have in flight: an exchange publishes only while its
// sign-in is the current one. The published fields are main-queue state;
// the exchanges run their requests off the main queue (30 s in all for
// each) and come back to it to publish. The verifier, the code and the
// tokens stay in memory and are never written to any output.
//
// This folder, app/signin/, holds the browser sign-in: this model, its
// loopback listener (SignInListener.h) and the SharePoint site picker
// (SharepointModel.h). It calls the connection model only; the connection
// editor and the application delegate call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/connections/Drive.h"
#include "platform/ui/observable.h"

namespace orbisk::app {

// An application registration with a provider.
struct OAuthRegistration {
    std::string clientID, clientSecret;
};
using OAuthRegistrations = std::map<DriveType, OAuthRegistration>;

// The registrations are settings kept outside the program, in the file the
// backends read too (connections/oauth_registrations.h). A missing file
// gives no registration; an unreadable one gives none and the reason in *error.
std::string oauthRegistrationsPath();
OAuthRegistrations loadOAuthRegistrations(const std::string& path, std::string* error = nullptr);

// One request of a sign-in and its answer.
struct SignInRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
struct SignInReply {
    bool transportError = false;  // no answer (time-out included) or no body
    int status = 0;
    std::string mediaType;  // the content type without parameters
    std::string body;
};
// Sends one request and waits for its answer, at most `limit` (any thread).
using SignInTransport = std::function<SignInReply(const SignInRequest&, std::chrono::milliseconds limit)>;
// The engine's HTTP transport (TLS verified), with the transport test seam
// applied when $ORBISK_TEST_TRANSPORT names one.
SignInTransport engineSignInTransport();

// The form text of name/value items: "name=value" joined by "&", every
// byte outside the unreserved set percent-encoded.
std::string formText(const std::vector<std::pair<std::string, std::string>>& items);

class OAuthModel : public ui::ObservableObject, public std::enable_shared_from_this<OAuthModel> {
public:
    static constexpr std::chrono::seconds kExchangeLimit{30};
    static constexpr int kRedirectPort = 19080;

    // Published (main queue).
    bool showOAuthSheet = false;
    std::string refreshToken, username, o365Tenant;
    DriveType driveType = DriveType::onedrive;
    // Why the current sign-in failed ("" while it runs or after success).
    std::string signInError;

    // Settings.
    OAuthRegistrations registrations;
    int redirectPort = kRedirectPort;  // the listener's port
    SignInTransport transport;         // null: engineSignInTransport()
    // Runs an exchange's requests off the main queue (null: a global queue).
    std::function<void(std::function<void()>)> background;
    // Trace lines (null: standard output); they never carry a secret.
    std::function<void(const std::string&)> trace;
    // Brings the application to the front after a browser sign-in.
    std::function<void()> activate;

    // The kind's values (the registration's, "" when none).
    std::string clientID() const;
    std::string clientSecret() const;
    std::string scope() const;
    // The loopback redirect address of every OAuth kind.
    std::string redirect_uri() const;
    // The provider's authorisation address for this sign-in; "" for a kind
    // without OAuth, without a registration, or outside a sign-in.
    std::string authURL() const;
    // Whether the kind's sign-in sends a PKCE (S256) challenge: every OAuth kind.
    static bool usesPKCE(DriveType kind);
    static bool isOAuthKind(DriveType kind);
    // Whether the kind's provider takes a loopback redirect on any port
    // (Google's desktop clients; Azure AD, which ignores the port of a
    // "localhost" redirect); the others match the registered port exactly.
    static bool acceptsAnyLoopbackPort(DriveType kind);

    // Starts a new sign-in for `driveType`: new number, state and verifier;
    // empties the outcome fields and the error (authCode keeps its value).
    void beginSignIn();
    // Ends the current sign-in: its exchanges publish nothing.
    void endSignIn();
    // Ends the current sign-in with a reason shown to the user.
    void failSignIn(const std::string& reason);
    std::uint64_t signInNumber() const { return signIn_; }
    bool signingIn() const { return !state_.empty(); }
    const std::string& state() const { return state_; }

    const std::string& authCode() const { return authCode_; }
    // Every assignment starts the exchange of the kind (fetchRefreshToken).
    void setAuthCode(std::string code);

    void fetchRefreshToken();
    void fetchGDriveTokens();
    void fetchDropboxTokens();
    void fetchOneDriveTokens();
    void fetchGraphTokens();
    void fetchBoxTokens();

    // The PKCE challenge of a verifier: base64url(SHA-256), no padding.
    static std::string codeChallenge(const std::string& verifier);

private:
    struct Row;
    void runExchange(Row row);
    void say(const std::string& line) const;

    std::string authCode_;
    std::uint64_t signIn_ = 0;
    std::string state_, verifier_;
};

} // namespace orbisk::app

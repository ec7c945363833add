// The sign-in model: authorisation addresses, the code exchanges and their
// publishing, the registrations file, and the engine transport the
// exchanges use.
#include "app/signin/OAuthModel.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "connections/http_connection.h"
#include "connections/http_test_seam.h"
#include "connections/oauth_registrations.h"
#include "core/pkce.h"
#include "engine/ruredevi_peer.h"
#include "platform/dispatch/dispatch.h"

namespace orbisk::app {

namespace {

using nlohmann::json;

// The providers' documented hosts for the paths used here.
constexpr const char* kGoogleAccounts = "https://accounts.google.com";
constexpr const char* kGoogleApis = "https://www.googleapis.com";
constexpr const char* kDropboxWeb = "https://www.dropbox.com";
constexpr const char* kDropboxApi = "https://api.dropboxapi.com";
constexpr const char* kMicrosoftAccount = "https://login.live.com";
constexpr const char* kOneDriveApi = "https://api.onedrive.com";
constexpr const char* kAzureAD = "https://login.microsoftonline.com";
constexpr const char* kGraph = "https://graph.microsoft.com";
constexpr const char* kBoxWeb = "https://app.box.com";
constexpr const char* kBoxApi = "https://api.box.com";

// 32 bytes from getrandom, as 64 hexadecimal digits (also a valid PKCE
// verifier: unreserved characters, 43 to 128 of them).
constexpr std::size_t kSecretDigits = 64;

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string percentEncode(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// A member read as text: a string itself, a number or Boolean its text,
// anything else (missing, null, array, object) "".
std::string textOf(const json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    if (it == object.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number() || it->is_boolean()) return it->dump();
    return {};
}

// The host of an absolute https address ("" when it is not one).
std::string httpsHost(const std::string& address) {
    const std::string scheme = "https://";
    if (address.size() <= scheme.size() || address.compare(0, scheme.size(), scheme) != 0) return {};
    const std::string rest = address.substr(scheme.size());
    const std::string host = rest.substr(0, rest.find_first_of("/?#"));
    const bool plain = !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-';
    });
    return plain ? host : std::string();
}

// The engine transport needs a backend to run on; this one has no remote
// operations of its own.
class SignInConnection final : public HTTPConnection {
public:
    std::shared_ptr<HTTPDownloadHandle> open(std::string, std::string, long long) override { return nullptr; }
    ConnectionResult listdir(std::string, std::string, std::vector<RepoObject>&) override { return {}; }
    ConnectionResult mkdir(std::string, std::string, int) override { return {}; }
    ConnectionResult upload(std::string, std::string, std::string, const std::shared_ptr<CacheFD>, bool*) override {
        return {};
    }
    ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
        return {};
    }
    ConnectionResult unlink(std::string, std::string, bool) override { return {}; }
};

} // namespace

std::string formText(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out;
    for (const auto& [name, value] : items) {
        if (!out.empty()) out += '&';
        out += percentEncode(name) + "=" + percentEncode(value);
    }
    return out;
}

std::string oauthRegistrationsPath() { return oauth_registrations_path(); }

OAuthRegistrations loadOAuthRegistrations(const std::string& path, std::string* error) {
    OAuthRegistrations out;
    const auto all = load_oauth_registrations(path, error);
    for (DriveType kind : allDriveTypes()) {
        auto it = all.find(typeName(kind));
        if (OAuthModel::isOAuthKind(kind) && it != all.end()) out[kind] = {it->second.client_id, it->second.client_secret};
    }
    return out;
}

SignInTransport engineSignInTransport() {
    return [](const SignInRequest& r, std::chrono::milliseconds limit) {
        auto connection = with_transport_test_seam(std::make_shared<SignInConnection>());
        HTTPConnectionRequest request(r.url);
        request.method = r.method;
        for (const auto& [name, value] : r.headers) {
            if (name == "Content-Type") request.content_type = value;
            else request.headers[name] = value;
        }
        request.body = r.body;
        request.timeout_ms = std::max<long>(1, static_cast<long>(limit.count()));
        HTTPConnectionResponse response = connection->_perform(request, 0, 0);
        SignInReply reply;
        reply.status = response.status;
        reply.body = std::move(response.body);
        reply.transportError = !response.transport_error.empty() || reply.body.empty();
        auto type = response.headers.find("Content-Type");
        if (type != response.headers.end()) {
            std::string media = type->second.substr(0, type->second.find(';'));
            media.erase(media.find_last_not_of(" \t") + 1);
            media.erase(0, media.find_first_not_of(" \t"));
            std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return std::tolower(c); });
            reply.mediaType = media;
        }
        return reply;
    };
}

// --- The model -------------------------------------------------------------------------

bool OAuthModel::isOAuthKind(DriveType kind) {
    switch (kind) {
    case DriveType::onedrive:
    case DriveType::onedrivebusiness:
    case DriveType::sharepoint:
    case DriveType::gdrive:
    case DriveType::box:
    case DriveType::dropbox: return true;
    default: return false;
    }
}

// Every provider gets an S256 challenge. Box documents none, but an
// authorisation server ignores parameters it does not know (both at the
// authorisation and at the token endpoint), so the challenge costs nothing
// there and binds the code to this sign-in wherever it is checked.
bool OAuthModel::usesPKCE(DriveType kind) { return isOAuthKind(kind); }

bool OAuthModel::acceptsAnyLoopbackPort(DriveType kind) {
    return kind == DriveType::gdrive || kind == DriveType::onedrivebusiness || kind == DriveType::sharepoint;
}

std::string OAuthModel::clientID() const {
    auto it = registrations.find(driveType);
    return isOAuthKind(driveType) && it != registrations.end() ? it->second.clientID : std::string();
}

std::string OAuthModel::clientSecret() const {
    auto it = registrations.find(driveType);
    if (!isOAuthKind(driveType) || it == registrations.end()) return {};
    // The Azure AD registrations are public clients.
    if (driveType == DriveType::onedrivebusiness || driveType == DriveType::sharepoint) return {};
    return it->second.clientSecret;
}

std::string OAuthModel::scope() const {
    switch (driveType) {
    case DriveType::gdrive:
        return percentEncode(std::string(kGoogleApis) + "/auth/drive " + kGoogleApis + "/auth/userinfo.email " +
                             kGoogleApis + "/auth/userinfo.profile");
    case DriveType::onedrive: return percentEncode("wl.skydrive_update wl.offline_access");
    default: return {};
    }
}

std::string OAuthModel::redirect_uri() const {
    return "http://localhost:" + std::to_string(redirectPort) + "/oauth";
}

std::string OAuthModel::codeChallenge(const std::string& verifier) { return orbisk::pkce::code_challenge(verifier); }

std::string OAuthModel::authURL() const {
    if (!isOAuthKind(driveType) || clientID().empty() || state_.empty()) return {};
    const std::string id = percentEncode(clientID()), redirect = percentEncode(redirect_uri());
    std::string base, query;
    switch (driveType) {
    case DriveType::gdrive:
        base = std::string(kGoogleAccounts) + "/o/oauth2/v2/auth";
        query = "response_type=code&approval_prompt=force&access_type=offline&client_id=" + id +
                "&redirect_uri=" + redirect + "&scope=" + scope();
        break;
    case DriveType::dropbox:
        base = std::string(kDropboxWeb) + "/oauth2/authorize";
        // "offline": a refresh token, as short-lived access tokens expire within hours.
        query = "response_type=code&token_access_type=offline&client_id=" + id + "&redirect_uri=" + redirect;
        break;
    case DriveType::onedrive:
        base = std::string(kMicrosoftAccount) + "/oauth20_authorize.srf";
        query = "prompt=login&response_type=code&client_id=" + id + "&redirect_uri=" + redirect + "&scope=" + scope();
        break;
    case DriveType::onedrivebusiness:
    case DriveType::sharepoint:
        base = std::string(kAzureAD) + "/common/oauth2/authorize";
        query = "prompt=login&resource=" + percentEncode(kGraph) + "&response_type=code&client_id=" + id +
                "&redirect_uri=" + redirect;
        break;
    case DriveType::box:
        // No client secret in an address the browser shows and keeps.
        base = std::string(kBoxWeb) + "/api/oauth2/authorize";
        query = "response_type=code&client_id=" + id + "&redirect_uri=" + redirect;
        break;
    default: return {};
    }
    query += "&state=" + state_;
    if (usesPKCE(driveType)) query += "&code_challenge=" + codeChallenge(verifier_) + "&code_challenge_method=S256";
    return base + "?" + query;
}

void OAuthModel::say(const std::string& line) const {
    if (trace) {
        trace(line);
    } else {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
}

void OAuthModel::beginSignIn() {
    objectWillChange();
    ++signIn_;
    state_ = orbisk::loopback::random_token(kSecretDigits);
    verifier_ = orbisk::loopback::random_token(kSecretDigits);
    refreshToken.clear();
    username.clear();
    o365Tenant.clear();
    signInError.clear();
}

void OAuthModel::endSignIn() {
    ++signIn_;
    state_.clear();
    verifier_.clear();
}

void OAuthModel::failSignIn(const std::string& reason) {
    objectWillChange();
    signInError = reason;
    endSignIn();
}

void OAuthModel::setAuthCode(std::string code) {
    objectWillChange();
    authCode_ = std::move(code);
    fetchRefreshToken();
}

void OAuthModel::fetchRefreshToken() {
    // A code arriving outside a sign-in has no verifier and no number: dropped.
    if (!signingIn()) return;
    if (driveType == DriveType::onedrive) fetchOneDriveTokens();
    if (driveType == DriveType::onedrivebusiness || driveType == DriveType::sharepoint) fetchGraphTokens();
    if (driveType == DriveType::gdrive) fetchGDriveTokens();
    if (driveType == DriveType::dropbox) fetchDropboxTokens();
    if (driveType == DriveType::box) fetchBoxTokens();
}

// One provider's exchange: the token request, the profile request built
// from the token reply, and the publishing (main queue; a reason when the
// answer cannot become a connection).
struct OAuthModel::Row {
    std::string tokenURL;
    std::vector<std::pair<std::string, std::string>> form;
    std::vector<std::string> tokenTypes;
    std::function<SignInRequest(const json& token)> profile;
    std::function<std::string(OAuthModel& model, const json& token, const json& profile)> publish;
    bool activate = false;
};

namespace {

SignInRequest bearerGet(const std::string& url, const json& token) {
    SignInRequest r;
    r.url = url;
    r.headers.push_back({"Authorization", "Bearer " + textOf(token, "access_token")});
    return r;
}

// The five items of the authorisation-code grant; the Azure AD kinds send
// no secret; a PKCE sign-in adds its verifier.
std::vector<std::pair<std::string, std::string>> codeForm(const OAuthModel& m, bool withSecret,
                                                          const std::string& verifier) {
    std::vector<std::pair<std::string, std::string>> form{{"client_id", m.clientID()}};
    if (withSecret) form.push_back({"client_secret", m.clientSecret()});
    form.push_back({"redirect_uri", m.redirect_uri()});
    form.push_back({"code", m.authCode()});
    form.push_back({"grant_type", "authorization_code"});
    if (!verifier.empty()) form.push_back({"code_verifier", verifier});
    return form;
}

} // namespace

void OAuthModel::fetchGDriveTokens() {
    Row row;
    row.tokenURL = std::string(kGoogleAccounts) + "/o/oauth2/token";
    row.form = codeForm(*this, true, verifier_);
    row.tokenTypes = {"application/json"};
    row.profile = [](const json& token) { return bearerGet(std::string(kGoogleApis) + "/oauth2/v1/userinfo", token); };
    row.publish = [](OAuthModel& m, const json& token, const json& profile) {
        m.objectWillChange();
        m.username = textOf(profile, "email");
        m.objectWillChange();
        m.refreshToken = textOf(token, "refresh_token");
        return std::string();
    };
    row.activate = true;
    runExchange(std::move(row));
}

void OAuthModel::fetchDropboxTokens() {
    Row row;
    row.tokenURL = std::string(kDropboxApi) + "/oauth2/token";
    row.form = codeForm(*this, true, verifier_);
    // Dropbox once labelled its token replies "text/javascript"; it now
    // documents "application/json".
    row.tokenTypes = {"text/javascript", "application/json"};
    row.profile = [](const json& token) {
        SignInRequest r = bearerGet(std::string(kDropboxApi) + "/2/users/get_account", token);
        r.method = "POST";
        r.headers.push_back({"Content-Type", "application/json"});
        r.body = json{{"account_id", textOf(token, "account_id")}}.dump();
        return r;
    };
    row.publish = [](OAuthModel& m, const json& token, const json& profile) {
        m.objectWillChange();
        m.username = textOf(profile, "email");
        m.objectWillChange();
        // The offline grant's refresh token; an app without one answers a
        // long-lived access token, kept as before.
        const std::string refresh = textOf(token, "refresh_token");
        m.refreshToken = refresh.empty() ? textOf(token, "access_token") : refresh;
        return std::string();
    };
    row.activate = true;
    runExchange(std::move(row));
}

void OAuthModel::fetchOneDriveTokens() {
    Row row;
    row.tokenURL = std::string(kMicrosoftAccount) + "/oauth20_token.srf";
    row.form = codeForm(*this, true, verifier_);
    row.tokenTypes = {"application/json"};
    row.profile = [](const json& token) { return bearerGet(std::string(kOneDriveApi) + "/v1.0/drive", token); };
    row.publish = [](OAuthModel& m, const json& token, const json& profile) {
        m.objectWillChange();
        m.username = textOf(profile, "id");
        auto owner = profile.find("owner");
        if (owner != profile.end() && owner->is_object() && owner->contains("user"))
            m.username = textOf((*owner)["user"], "displayName") + "(" + textOf(profile, "id") + ")";
        m.objectWillChange();
        m.refreshToken = textOf(token, "refresh_token");
        return std::string();
    };
    runExchange(std::move(row));
}

void OAuthModel::fetchGraphTokens() {
    Row row;
    // "resource" travels in the address only.
    row.tokenURL = std::string(kAzureAD) + "/common/oauth2/token?resource=" + percentEncode(kGraph);
    row.form = codeForm(*this, false, verifier_);
    row.tokenTypes = {"application/json"};
    row.profile = [](const json& token) {
        return bearerGet(std::string(kGraph) + "/v1.0/sites/root/sharepointIds/siteUrl", token);
    };
    row.publish = [](OAuthModel& m, const json& token, const json& profile) {
        // The site address becomes the connection's server and receives its
        // token: only a plain https address is taken.
        const std::string value = textOf(profile, "value");
        const std::string host = httpsHost(value);
        std::string tenant;
        if (m.driveType == DriveType::onedrivebusiness) {
            std::size_t start = host.find_first_not_of('.');
            if (start != std::string::npos) tenant = host.substr(start, host.find('.', start) - start);
        } else if (!host.empty()) {
            tenant = value;
        }
        if (tenant.empty()) return std::string("Microsoft 365 did not report a usable site address for this account.");
        m.objectWillChange();
        m.o365Tenant = tenant;
        m.say(m.o365Tenant);
        m.objectWillChange();
        m.refreshToken = textOf(token, "refresh_token");
        return std::string();
    };
    runExchange(std::move(row));
}

void OAuthModel::fetchBoxTokens() {
    Row row;
    row.tokenURL = std::string(kBoxWeb) + "/api/oauth2/token";
    row.form = codeForm(*this, true, verifier_);
    row.tokenTypes = {"application/json"};
    row.profile = [](const json& token) { return bearerGet(std::string(kBoxApi) + "/2.0/users/me", token); };
    row.publish = [](OAuthModel& m, const json& token, const json& profile) {
        m.objectWillChange();
        m.username = textOf(profile, "login");
        m.objectWillChange();
        m.refreshToken = textOf(token, "refresh_token");
        return std::string();
    };
    runExchange(std::move(row));
}

void OAuthModel::runExchange(Row row) {
    auto self = shared_from_this();
    const std::uint64_t number = signIn_;
    SignInTransport send = transport ? transport : engineSignInTransport();
    auto work = [self, number, send, row = std::move(row)] {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + kExchangeLimit;
        auto left = [end] {
            return std::max(std::chrono::milliseconds(1),
                            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        };
        // Ends the exchange: the trace line here, the reason on the main
        // queue (only while the sign-in is still the current one).
        auto fail = [&](const std::string& line, const std::string& reason) {
            if (!line.empty()) self->say(line);
            dispatch::main_queue().async([self, number, reason] {
                if (self->signIn_ == number) self->failSignIn(reason);
            });
        };
        auto typed = [](const SignInReply& r, const std::vector<std::string>& types) {
            return std::find(types.begin(), types.end(), r.mediaType) != types.end();
        };
        SignInRequest tokenRequest;
        tokenRequest.method = "POST";
        tokenRequest.url = row.tokenURL;
        tokenRequest.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
        tokenRequest.body = formText(row.form);
        const SignInReply tokenReply = send(tokenRequest, left());
        if (tokenReply.transportError) return fail("Client error!", "The provider could not be reached.");
        if (tokenReply.status < 200 || tokenReply.status > 299)
            return fail("", "The provider refused the sign-in (HTTP " + std::to_string(tokenReply.status) + ").");
        if (!typed(tokenReply, row.tokenTypes))
            return fail("response is not json", "The provider's answer could not be read.");
        json token;
        try {
            token = json::parse(tokenReply.body);
        } catch (const json::parse_error& e) {
            return fail("JSON error: at byte " + std::to_string(e.byte), "The provider's answer could not be read.");
        }
        const SignInReply profileReply = send(row.profile(token), left());
        if (profileReply.transportError) return fail("Client error!", "The provider could not be reached.");
        if (profileReply.status < 200 || profileReply.status > 299)
            return fail("Oops!! there is server error!",
                        "The provider did not name the account (HTTP " + std::to_string(profileReply.status) + ").");
        const std::vector<std::string> jsonType{"application/json"};
        if (!typed(profileReply, jsonType))
            return fail("response is not json", "The provider's answer could not be read.");
        json profile = json::parse(profileReply.body, nullptr, false);
        if (profile.is_discarded()) return fail("", "The provider's answer could not be read.");
        dispatch::main_queue().async([self, number, row, token = std::move(token), profile = std::move(profile)] {
            if (self->signIn_ != number) return;  // a later sign-in or its end
            const std::string problem = row.publish(*self, token, profile);
            if (!problem.empty()) return self->failSignIn(problem);
            self->endSignIn();  // done: nothing more of this sign-in is taken
            if (row.activate && self->activate) self->activate();
        });
    };
    if (background) background(std::move(work));
    else dispatch::global_queue(dispatch::Priority::default_).async(std::move(work));
}

} // namespace orbisk::app

// The connections page in a real browser: headless Chromium driven by
// Selenium (tests/integration/webgui_browser.py) against the web
// configuration server in a temporary home, with an authorize fake that
// redirects to "/oauth" and the OAuth token fake behind the relay, and a
// page of another loopback origin. The file and the keychain are checked
// here after the browser's steps; screenshots stay under the build folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/logging.h"
#include "core/pkce.h"
#include "engine/support_paths.h"
#include "engine/webgui.h"
#include "fakes/fake_auth_servers.h"
#include "fakes/fake_http_server.h"
#include "platform/keychain/keychain.h"
#include "support/test_support.h"

namespace {

// Tries to read, create and delete through fetch from its own origin; the
// target origin comes in the address's fragment.
const char* kForeignPage = R"HTML(<!doctype html><meta charset="utf-8"><title>elsewhere</title>
<div id="results"></div><p id="done"></p>
<script>
const target = location.hash.slice(1);
const report = (id, text) => { const p = document.createElement("p"); p.id = id; p.textContent = text;
  document.getElementById("results").appendChild(p); };
async function attempt(id, path, options) {
  try {
    const reply = await fetch(target + path, Object.assign({ credentials: "include" }, options));
    if (reply.type === "opaque") { report(id, "blocked: opaque reply"); return; }
    report(id, reply.ok ? "read: " + (await reply.text()) : "blocked: status " + reply.status);
  } catch (e) { report(id, "blocked: " + e.message); }
}
(async () => {
  await attempt("read", "/api/drives", {});
  await attempt("create", "/api/drives", { method: "POST", headers: { "Content-Type": "application/json" },
                                         body: JSON.stringify({ name: "Intruder" }) });
  await attempt("create-simple", "/api/drives", { method: "POST", mode: "no-cors",
                                                headers: { "Content-Type": "text/plain" },
                                                body: JSON.stringify({ name: "Intruder" }) });
  await attempt("delete", "/api/drives/x", { method: "DELETE" });
  document.getElementById("done").textContent = "done";
})();
</script>)HTML";

} // namespace

TEST(WebGUIBrowser, ListCreateEditDeleteSignInAndAForeignOriginFails) {
    const std::string python = "/usr/bin/python3";
    for (const char* program : {"/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/python3"}) {
        if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not installed";
    }
    kvlog::configure_logging();
    orbisk_test::TempDir home;
    setenv("HOME", home.str().c_str(), 1);
    setenv("XDG_DATA_HOME", (home.str() + "/data").c_str(), 1);
    setenv("ORBISK_RUNTIME_DIR", (home.str() + "/run").c_str(), 1);
    orbisk::keychain::MemoryStore keychain;
    orbisk::keychain::set_default_store(&keychain);
    std::filesystem::create_directories(orbisk::paths::support_folder());
    std::ofstream(orbisk::paths::connections_file()) << R"([{"name": "Existing", "id": "EXISTING01", "type": "s3"}])";

    // The server first: the OAuth fakes need its address.
    orbisk_test::FakeOAuthService tokens;
    orbisk_test::FakeHttpServer authorize;
    orbisk_test::FakeHttpServer foreign;
    foreign.script("GET", "/elsewhere.html", [] {
        orbisk_test::FakeReply reply;
        reply.body = kForeignPage;
        reply.content_type = "text/html";
        return reply;
    }(), -1);
    webgui::Settings settings;
    settings.port = 0;
    settings.open_browser = false;
    settings.authorize_overrides = {{"gdrive", {{"url", authorize.url("/authorize")}, {"client_id", "client"}}}};
    settings.backend_factory = [&tokens](const std::string&) -> std::shared_ptr<Connection> {
        auto backend = std::make_shared<orbisk_test::PlainHTTPConnection>(tokens.server.url());
        backend->token_url = tokens.token_url();
        return backend;
    };
    WebGUIServer server(settings);
    std::string error;
    ASSERT_TRUE(server.bind(&error)) << error;
    std::thread serving([&] { server.listen(); });
    const std::string redirect = "http://127.0.0.1:" + std::to_string(server.port()) + "/oauth";
    orbisk_test::FakeOAuthService::Config config;
    config.client_secret = "";
    config.redirect_uri = redirect;
    tokens.configure(config);
    // The service's sign-in page: straight back to the page's redirect address.
    std::string challenge;  // the PKCE challenge the page sent
    authorize.set_handler([&](const orbisk_test::RecordedRequest& request, orbisk_test::FakeReply& reply) {
        if (request.path != "/authorize") return false;
        auto query = orbisk_test::parse_form(request.query);
        if (query["redirect_uri"] != redirect || query["client_id"] != "client" || query["response_type"] != "code" ||
            query["code_challenge"].empty() || query["code_challenge_method"] != "S256") {
            reply = orbisk_test::FakeReply::with_status(400, "bad authorize request");
            return true;
        }
        challenge = query["code_challenge"];
        reply = orbisk_test::FakeReply::redirect(302, redirect + "?code=" + config.code + "&state=" + query["state"]);
        return true;
    });

    const std::string shots = std::string(ORBISK_BINARY_DIR) + "/webgui-browser";
    const orbisk_test::ProgramOutput run = orbisk_test::run_capturing(
        {python, orbisk_test::source_path("tests/integration/webgui_browser.py"), "--start-file", server.start_file(),
         "--foreign-page", foreign.url("/elsewhere.html"), "--shots", shots});
    server.stop();
    serving.join();
    orbisk::keychain::set_default_store(nullptr);
    std::cout << run.out;
    if (run.exit_code == 77) GTEST_SKIP() << "the browser cannot run here: " << run.out;
    EXPECT_EQ(run.exit_code, 0) << run.out;

    // What the browser did reached the file; the password went to the keychain.
    const nlohmann::json list =
        nlohmann::json::parse(orbisk_test::read_file(orbisk::paths::connections_file()), nullptr, false);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["name"], "Holiday Photos");
    EXPECT_EQ(list[0]["host"], "s3.example");
    EXPECT_FALSE(list[0].contains("password"));
    std::string secret;
    EXPECT_EQ(keychain.find("s3.example", "alice", &secret), orbisk::keychain::kOk);
    EXPECT_EQ(secret, "pw-1");
    EXPECT_EQ(tokens.grants(), 1);
    // The code went with the verifier of the challenge the page sent (the
    // server kept the verifier; the page never had it), not with the state.
    ASSERT_EQ(tokens.forms().size(), 1u);
    auto exchanged = tokens.forms()[0];
    EXPECT_FALSE(challenge.empty());
    EXPECT_EQ(orbisk::pkce::code_challenge(exchanged["code_verifier"]), challenge);
    EXPECT_EQ(exchanged.count("state"), 0u);
    EXPECT_TRUE(std::filesystem::exists(shots + "/06-foreign-origin.png"));
}

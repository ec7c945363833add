#!/usr/bin/python3
"""Sign-ins of the real orbisk as a person does them, in a real browser:
orbisk under Xvfb driven through AT-SPI, headless Chromium driven by
Selenium, and the fake OAuth providers (tests/integration/oauth_providers_fake)
on loopback with their throw-away CA. Chromium reaches the providers'
host names through --host-resolver-rules and trusts the fake's key only
(--ignore-certificate-errors-spki-list); orbisk reaches them through the transport test seam. orbisk's
xdg-open finds the test HOME's mimeapps.list, whose handler hands the
address to this driver instead of opening a browser of its own.

Per OAuth kind: Preferences -> Accounts -> "+" -> the kind; the browser
follows the address, Allow; our page; the editor shows the account; Save:
the record holds host and user name, the token is only in gnome-keyring.
Hostile rows: a page of another origin sending the browser to the
listener with a guessed state, a denial (shown in the sheet), a replayed
redirect. Exits 77 (skipped) when Xvfb, D-Bus, AT-SPI, gnome-keyring,
Chromium or Selenium are missing.

    orbisk_signin_test.py --orbisk build/app/orbisk --fake build/tests/oauth_providers_fake --snapshots DIR
"""

import argparse
import base64
import hashlib
import json
import os
import stat
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_session import Failure, Session, Unavailable, _wait  # noqa: E402
from orbisk_atspi_test import end_drives  # noqa: E402

SKIP = 77
PORT = 19080  # orbisk's loopback redirect listener

# The providers' hosts: the sign-in's, and the services the saved drives' engines reach.
HOSTS = ["accounts.google.com", "www.googleapis.com", "oauth2.googleapis.com", "drive.google.com",
         "www.dropbox.com", "api.dropboxapi.com", "api.dropbox.com", "content.dropboxapi.com",
         "login.live.com", "api.onedrive.com", "login.microsoftonline.com", "graph.microsoft.com",
         "onedrive.live.com", "contoso.sharepoint.com", "contoso-my.sharepoint.com",
         "app.box.com", "api.box.com", "upload.box.com"]

EMAIL = "ann@example.com"
# menu item, record type, host, user name
KINDS = [
    ("Google Drive...", "gdrive", "https://drive.google.com", EMAIL),
    ("Dropbox...", "dropbox", "https://www.dropbox.com", EMAIL),
    ("OneDrive...", "onedrive", "https://onedrive.live.com", "Ann(4f2a)"),
    ("OneDrive for Business...", "onedrivebusiness", "https://contoso-my.sharepoint.com/_api/v2.0/me",
     "https://contoso-my.sharepoint.com"),
    ("SharePoint...", "sharepoint", "https://contoso.sharepoint.com/", "https://contoso.sharepoint.com/"),
    ("Box...", "box", "https://app.box.com", EMAIL),
]


def check(condition, what):
    if not condition:
        raise Failure(what)


def spki_hash(port):
    """base64(SHA-256(SubjectPublicKeyInfo)) of the fake's server certificate
    (issued by the throw-away CA), as Chromium takes it."""
    chain = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "api.box.com"],
                           input=b"", capture_output=True, timeout=20).stdout
    key = subprocess.run(["openssl", "x509", "-pubkey", "-noout"], input=chain, check=True,
                         capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key, check=True,
                         capture_output=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


class Fake:
    """The fake providers' program, and what it serves."""

    def __init__(self, program, home):
        self.info = os.path.join(home, "fake-info")
        self.registrations = os.path.join(home, "oauth-registrations.json")
        self.process = subprocess.Popen([program, "--info", self.info, "--registrations", self.registrations,
                                         "--sites", "3"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        _wait(lambda: os.path.exists(self.info), 20, "the fake providers")
        values = dict(line.strip().split("=", 1) for line in open(self.info) if "=" in line)
        self.port = int(values["port"])
        self.ca_file = values["ca-file"]

    def refused(self):
        self.process.stdin.write(b"refused\n")
        self.process.stdin.flush()
        lines = []
        while True:
            line = self.process.stdout.readline().decode().rstrip("\n")
            if line in (".", ""):
                return lines
            lines.append(line)

    def stop(self):
        self.process.stdin.close()
        self.process.wait(10)


def browser_handoff(home, urls):
    """xdg-open's handler for web addresses: a .desktop whose Exec appends
    the address to `urls`, made the default through mimeapps.list."""
    handoff = os.path.join(home, "handoff")
    with open(handoff, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % urls)
    os.chmod(handoff, 0o755)
    apps = os.path.join(home, "data", "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % handoff)
    config = os.path.join(home, "config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n"
                "x-scheme-handler/http=test-browser.desktop\n")


def start_browser(fake):
    try:
        from selenium import webdriver
        from selenium.common.exceptions import WebDriverException
        from selenium.webdriver.chrome.service import Service
    except ImportError as error:
        raise Unavailable("selenium is not available: %s" % error)
    if not os.access("/usr/bin/chromium", os.X_OK) or not os.access("/usr/bin/chromedriver", os.X_OK):
        raise Unavailable("chromium or chromedriver is not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    rules = ", ".join("MAP %s 127.0.0.1:%d" % (host, fake.port) for host in HOSTS)
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--no-first-run", "--disable-extensions", "--host-resolver-rules=" + rules,
                     "--ignore-certificate-errors-spki-list=" + spki_hash(fake.port)]:
        options.add_argument(argument)
    try:
        return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    except WebDriverException as error:
        raise Unavailable("chromium cannot start: %s" % error.msg)


def page_text(driver):
    from selenium.webdriver.common.by import By
    try:
        return driver.find_element(By.TAG_NAME, "body").text
    except Exception:
        return ""


def next_url(urls, seen):
    def fresh():
        if not os.path.exists(urls):
            return None
        lines = [line.strip() for line in open(urls) if line.strip()]
        return lines[seen] if len(lines) > seen else None
    return _wait(fresh, 20, "the authorisation address handed to the browser")


def leave_evidence(s, app, folder):
    """What a failed wait leaves behind: the labels AT-SPI shows now and the
    program's own snapshots of its windows (what it has drawn)."""
    print("labels showing: %s" % s.texts(app))
    def windows():
        # Each window of the application as the bus lists it: a window shown
        # on screen but missing here is one no screen reader can reach.
        for i in range(app.childCount):
            try:
                w = app.getChildAtIndex(i)
                states = [s.pyatspi.stateToString(x) for x in w.getState().getStates()]
                print("window %d: %s %r %s labels=%s" % (i, w.getRoleName(), w.name, states,
                                                       [n.name for n in s.all(w, "label")]))
            except Exception as error:  # the window went while it was read
                print("window %d: gone (%s)" % (i, error))
    windows()
    try:
        app.clear_cache()
        print("after clearing the cache: labels showing: %s" % s.texts(app))
        windows()
    except Exception as error:
        print("no cache clear: %s" % error)
    try:
        s.snapshot(folder)
        print("snapshots in %s" % folder)
    except Failure as error:
        print("no snapshot: %s" % error)


def open_add_menu(s, app, prefs, title):
    # The application menu's item brings the preferences window to the
    # front, wherever the step before left the windows.
    s.act(s.find(app, "menu item", "Preferences…", showing=False), "Click", "Press", "Trigger", "activate")
    plus = s.find(prefs, "push button", "Add connection")
    item = s.popup(lambda: s.click(plus), item=("menu item", title))
    s.act(item, "Click", "Press", "Trigger", "activate")


def run(s, args, home):
    from selenium.webdriver.common.by import By
    if not s.start_keyring():
        raise Unavailable("no Secret Service: %s" % s.keyring_missing)
    fake = Fake(args.fake, home)
    driver = None
    env = None
    try:
        driver = start_browser(fake)
        urls = os.path.join(home, "urls")
        browser_handoff(home, urls)
        seam = os.path.join(home, "seam")
        with open(seam, "w") as f:
            for host in HOSTS:
                f.write("connect-to %s:443:127.0.0.1:%d\n" % (host, fake.port))
            f.write("ca-file %s\n" % fake.ca_file)
        env = {
            "HOME": home, "XDG_DATA_HOME": home + "/data", "XDG_CONFIG_HOME": home + "/config",
            "XDG_DATA_DIRS": home + "/data:/usr/share", "XDG_RUNTIME_DIR": home + "/run",
            "ORBISK_RUNTIME_DIR": home + "/run/orbisk", "ORBISK_UI_SNAPSHOT_DIR": args.snapshots,
            "ORBISK_TEST_TRANSPORT": seam, "ORBISK_OAUTH_REGISTRATIONS": fake.registrations,
            "BROWSER": "",
        }
        os.makedirs(home + "/run", mode=0o700, exist_ok=True)
        app = s.start([args.orbisk], "orbisk", env, log=home + "/orbisk.log")
        main = s.window(app, "Orbisk")
        # The window comes forward once the connections are started; a menu
        # opened before that closes when it does, and the window then
        # covers the preferences.
        s.wait_showing(main, "the main window")
        # Without connections the window opens the editor of a new one:
        # cancelled, the accounts pane is opened from the menu instead.
        s.press(s.find(app, "push button", "Cancel", limit=30))
        s.gone(app, "text", "Nickname")
        s.act(s.find(app, "menu item", "Preferences…", showing=False), "Click", "Press", "Trigger", "activate")
        prefs = s.window(app, "Preferences")
        favorites = os.path.join(home, "data", "Orbisk", "favorites.json")
        opened = 0

        # A page of another origin sends the browser to the listener with a
        # guessed state: refused, the sheet keeps waiting, nothing granted.
        open_add_menu(s, app, prefs, "Dropbox...")
        url = next_url(urls, opened)
        opened += 1
        check("state=" in url and "client_secret" not in url, "the address carries a state and no secret")
        guessed = "http://localhost:%d/oauth?code=4%%2Fattacker&state=%s" % (PORT, "A" * 64)
        driver.get("data:text/html,<script>location.href='%s'</script>" % guessed)
        _wait(lambda: "not accepted" in page_text(driver), 15, "the listener's refusal page")
        s.find(app, "label", "Connecting to your Dropbox account")
        # The user denies at the provider: the sheet says so and offers Retry.
        driver.get(url)
        driver.find_element(By.ID, "deny").click()
        _wait(lambda: "not completed" in page_text(driver), 15, "the page after a denial")
        s.find(app, "label", "The sign-in was declined: The user denied access")
        s.find(app, "push button", "Retry")
        s.snapshot(args.snapshots)
        s.press(s.find(app, "push button", "Cancel"))
        s.gone(app, "push button", "Retry")
        print("ok hostile: a guessed state is refused, a denial is shown")

        for title, kind, host, user in KINDS:
            open_add_menu(s, app, prefs, title)
            url = next_url(urls, opened)
            opened += 1
            driver.get(url)
            _wait(lambda: "Allow access" in page_text(driver), 15, "the consent page of %s" % kind)
            driver.find_element(By.ID, "allow").click()
            _wait(lambda: "Sign-in complete" in page_text(driver), 20, "our page after %s's consent" % kind)
            redirect = driver.current_url
            # The editor shows the account of the sign-in.
            try:
                _wait(lambda: user in s.texts(app), 30, "the account %s in the editor" % user)
            except Failure:
                leave_evidence(s, app, args.snapshots)
                raise
            # A replayed redirect finds the sign-in over: refused, or no listener at all.
            from selenium.common.exceptions import WebDriverException
            try:
                driver.get(redirect)
                check("Sign-in complete" not in page_text(driver), "a replayed redirect is not taken again")
            except WebDriverException as error:
                check("ERR_CONNECTION_REFUSED" in error.msg, "a replayed redirect: %s" % error.msg)
            # The sheet's Save (the pane's editor of a saved connection has one too, disabled).
            save = _wait(lambda: [b for b in s.all(app, "push button", "Save", showing=True) if s.enabled(b)], 15,
                         "the sheet's Save")
            s.press(save[0])
            records = _wait(lambda: [r for r in (json.load(open(favorites)) if os.path.exists(favorites) else [])
                                     if r.get("type") == kind], 30, "the saved %s connection" % kind)
            record = records[0]
            check(record["host"] == host and record["username"] == user, "the %s record: %s" % (kind, record))
            text = open(favorites).read()
            token = s.secret(host, user)
            check(token and token.startswith("rt-"), "the %s token is in the Secret Service: %r" % (kind, token))
            check(token not in text, "the %s token is not in the connections file" % kind)
            check(stat.S_IMODE(os.stat(favorites).st_mode) == 0o600, "favorites.json is private")
            s.gone(app, "push button", "Cancel")
            print("ok %s: consent, our page, the account, saved; the token only in the keyring" % kind)

        check(fake.refused() == [], "the providers refused nothing: %s" % fake.refused())
        log = open(home + "/orbisk.log", errors="replace").read()
        check("rt-" not in log and "4/0A" not in log, "no code or token in orbisk's output")
    finally:
        # The saved drives' hosts stop and unmount before the home goes.
        if env is not None:
            end_drives(s, args.orbisk, env)
        if driver:
            driver.quit()
        fake.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orbisk", required=True)
    parser.add_argument("--fake", required=True)
    parser.add_argument("--snapshots", required=True)
    args = parser.parse_args()
    for program in (args.orbisk, args.fake):
        if not os.access(program, os.X_OK):
            print("SKIP: %s was not built" % program)
            return SKIP
    args.orbisk, args.fake = os.path.abspath(args.orbisk), os.path.abspath(args.fake)
    args.snapshots = os.path.abspath(args.snapshots)
    os.makedirs(args.snapshots, exist_ok=True)
    for name in os.listdir(args.snapshots):  # the windows' snapshots are numbered afresh
        os.unlink(os.path.join(args.snapshots, name))
    with tempfile.TemporaryDirectory(prefix="orbisk-signin-") as home:
        try:
            with Session(home) as session:
                run(session, args, home)
        except Unavailable as why:
            print("SKIP:", why)
            return SKIP
        except Exception:
            traceback.print_exc()
            log = os.path.join(home, "orbisk.log")
            if os.path.exists(log):
                sys.stdout.write("---- orbisk's output ----\n" + open(log, errors="replace").read()[-20000:])
            return 1
    return 0


if __name__ == "__main__":
    started = time.monotonic()
    code = main()
    print("took %.0f s" % (time.monotonic() - started))
    sys.exit(code)

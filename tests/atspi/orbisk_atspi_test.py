#!/usr/bin/python3
"""The real orbisk under Xvfb, driven through AT-SPI as a person uses it:
first launch with no connection, Preferences -> Accounts -> "+" ->
"Amazon S3...", the new connection filled in, tested against moto and saved
(checked in favorites.json and in the Secret Service), Preferences ->
Updates -> "Check for update...", quitting. Snapshots of every window go to
--snapshots. Exits 77 (skipped) when Xvfb, D-Bus or AT-SPI cannot start.
The program's secrets go to a Secret Service of the session's own; without
moto or gnome-keyring the connection steps are skipped with the reason.

    orbisk_atspi_test.py --orbisk build/bin/orbisk --snapshots build/atspi
"""

import argparse
import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_session import Failure, Session, Unavailable  # noqa: E402

SKIP = 77


def check(condition, what):
    if not condition:
        raise Failure(what)


HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(os.path.dirname(HERE), "peers")


class Moto:
    """The moto peer with one bucket, or the reason it is missing."""

    def __init__(self, state):
        self.state = state
        self.endpoint = None
        self.why_not = None
        code = subprocess.call([os.path.join(PEERS, "moto", "start"), state], stdout=subprocess.DEVNULL)
        if code != 0:
            self.why_not = "moto did not start (%d)" % code
            return
        for line in open(os.path.join(state, "settings")):
            key, _, value = line.strip().partition("=")
            if key == "ENDPOINT":
                self.endpoint = value
        urllib.request.urlopen(urllib.request.Request(self.endpoint + "/atspi-bucket", method="PUT")).read()

    def stop(self):
        subprocess.call([os.path.join(PEERS, "moto", "stop"), self.state])


def add_s3_connection(s, app, prefs, menu, home, moto, snapshots):
    """"+" -> "Amazon S3...": fill, test against moto, save; then the file and the keyring."""
    from atspi_session import _wait
    item = s.find(menu, "menu item", "Amazon S3...")
    check(s.enabled(item), "\"Amazon S3...\" opens the connection editor")
    s.act(item, "Click", "Press", "Trigger", "activate")
    nickname = s.find(app, "text", "Nickname")
    check(nickname.queryText().getText(0, -1) == "Amazon S3", "the new connection is named after its kind")
    endpoint = s.find(app, "text", "Endpoint")
    s.type_text(endpoint, "")  # the kind's default address goes
    s.type_keys(endpoint, moto.endpoint)
    s.type_keys(s.find(app, "text", "Access Key ID"), "AKIDATSPI")
    s.type_keys(s.find(app, "password text", "Secret Key"), "atspi-secret")
    s.snapshot(snapshots)
    check("atspi-secret" not in " ".join(s.texts(app)), "the secret is masked")

    s.press(s.find(app, "push button", "Test Connection"))
    _wait(lambda: "success" in s.texts(app), 60, "the test's answer \"success\"")
    print("ok test connection: success")

    s.press(s.find(app, "push button", "Save"))
    favorites = os.path.join(home, "data", "Orbisk", "favorites.json")
    records = _wait(lambda: os.path.exists(favorites) and json.load(open(favorites)), 30, "the saved connection")
    check(len(records) == 1, "one connection saved: %s" % records)
    record = records[0]
    check(record["type"] == "s3" and record["host"] == moto.endpoint and record["username"] == "AKIDATSPI",
          "the record holds the typed settings: %s" % record)
    check(len(record["id"]) == 32, "the record's id is derived: %s" % record["id"])
    check(stat.S_IMODE(os.stat(favorites).st_mode) == 0o600, "favorites.json is private")
    check("atspi-secret" not in open(favorites).read(), "the secret is not in the file")
    check(s.secret(moto.endpoint, "AKIDATSPI") == "atspi-secret", "the secret is in the Secret Service")
    # The sheet is gone and the pane edits the new connection.
    _wait(lambda: [f for f in s.all(prefs, "text", "Nickname", showing=True)
                   if f.queryText().getText(0, -1) == "Amazon S3"], 15, "the saved connection in the pane's editor")
    s.gone(app, "push button", "Cancel")
    print("ok save: favorites.json and the keyring hold the connection")


def end_drives(session, orbisk, env):
    """The drives' File Provider domains removed with `orbisk-domains`, the
    program beside orbisk (their hosts stop and unmount), and an application
    that a host launched on its own (its instance lock names it) stopped."""
    domains = os.path.join(os.path.dirname(orbisk), "orbisk-domains")
    session.run([domains, "remove-all"], env)
    instances = os.path.join(env["ORBISK_RUNTIME_DIR"], "instances")
    launched = []
    for name in os.listdir(instances) if os.path.isdir(instances) else []:
        if name.startswith("orbisk.") and name.endswith(".lock"):
            try:
                pid = int(name[len("orbisk."):-len(".lock")])
                os.kill(pid, signal.SIGTERM)
                launched.append(pid)
            except (ValueError, ProcessLookupError):
                pass
    for pid in launched:
        end = time.monotonic() + 30
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < end:
            time.sleep(0.1)
        if os.path.exists("/proc/%d" % pid):
            os.kill(pid, signal.SIGKILL)
    if launched:
        session.run([domains, "remove-all"], env)


def run(session, orbisk, home, snapshots):
    env = {
        "HOME": home,
        "XDG_DATA_HOME": home + "/data",
        "XDG_CONFIG_HOME": home + "/config",
        "XDG_RUNTIME_DIR": home + "/run",
        "ORBISK_RUNTIME_DIR": home + "/run/orbisk",
        "ORBISK_UI_SNAPSHOT_DIR": snapshots,
    }
    os.makedirs(home + "/run", mode=0o700, exist_ok=True)
    keyring = session.start_keyring()
    app = session.start([orbisk], "orbisk", env, log=home + "/orbisk.log")
    try:
        first_launch(session, app, home, snapshots, keyring)
    finally:
        # The saved connection's domain outlives the application: its host
        # (found beside orbisk) mounted the drive.
        end_drives(session, orbisk, env)


def first_launch(s, app, home, snapshots, keyring):

    # First launch: no connection, and the window says how to add one.
    main = s.window(app, "Orbisk")
    s.find(main, "label", "No connection")
    check(any("Add a connection" in t for t in s.texts(main)), "the window says how to add a connection: %s" % s.texts(main))
    print("ok first launch:", [t for t in s.texts(main) if t])

    # Preferences -> Accounts -> "+": the kinds are listed; "Amazon S3..."
    # adds one in the editor, tested against moto and saved.
    s.press(s.find(main, "push button", "Open Accounts..."))
    prefs = s.window(app, "Preferences")
    s.find(prefs, "label", "No connection yet. Add one with the + button below.")
    plus = s.find(prefs, "push button", "Add connection")
    menu = s.popup(lambda: s.click(plus))
    offered = [n.name for n in s.all(menu, "menu item")]
    print("ok accounts + menu:", offered)
    moto = Moto(os.path.join(home, "moto")) if keyring else None
    try:
        if moto and moto.endpoint:
            add_s3_connection(s, app, prefs, menu, home, moto, snapshots)
        else:
            print("SKIP connection steps:", moto.why_not if moto else s.keyring_missing)
            s.snapshot(snapshots)
            s.key("Escape")
            s.gone(menu, "menu item", "Amazon S3...")
    finally:
        if moto:
            moto.stop()

    # Preferences -> Updates -> "Check for update...": its outcome shows.
    # The application menu's item brings the window to the front (the
    # engine's report of a new connection activates the main window).
    s.act(s.find(app, "menu item", "Preferences…", showing=False), "Click", "Press", "Trigger", "activate")
    s.click(s.find(prefs, "check box", "Updates"))
    check_button = s.find(prefs, "push button", "Check for update...")
    if s.enabled(check_button):
        s.press(check_button)
        outcomes = ("is up to date", "is available", "The check failed")
        from atspi_session import _wait
        shown = _wait(lambda: [t for t in s.texts(prefs) if any(o in t for o in outcomes)], 60, "the check's outcome")
        print("ok updates: check shows", shown)
    else:
        check(any("no update server" in t for t in s.texts(prefs)),
              "a build without an update server says so: %s" % s.texts(prefs))
        print("ok updates: no update server, button disabled")
    s.snapshot(snapshots)

    # Quitting from the application menu ends the program cleanly.
    quit_item = s.find(app, "menu item", "Quit", showing=False)
    s.act(quit_item, "Click", "Press", "Trigger", "activate")
    code = s.wait_exit(30)
    check(code == 0, "orbisk ended with %s after Quit" % code)
    print("ok quit")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orbisk", required=True)
    parser.add_argument("--snapshots", required=True)
    args = parser.parse_args()
    if not os.access(args.orbisk, os.X_OK):
        print("SKIP: %s was not built" % args.orbisk)
        return SKIP
    os.makedirs(args.snapshots, exist_ok=True)
    for name in os.listdir(args.snapshots):
        os.unlink(os.path.join(args.snapshots, name))
    with tempfile.TemporaryDirectory(prefix="orbisk-atspi-") as home:
        try:
            with Session(home) as session:
                run(session, os.path.abspath(args.orbisk), home, os.path.abspath(args.snapshots))
        except Unavailable as why:
            print("SKIP:", why)
            return SKIP
        except Exception:
            traceback.print_exc()
            log = os.path.join(home, "orbisk.log")
            if os.path.exists(log):
                sys.stdout.write("---- orbisk's output ----\n" + open(log, errors="replace").read())
            return 1
    print("snapshots:", args.snapshots)
    return 0


if __name__ == "__main__":
    sys.exit(main())

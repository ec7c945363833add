#!/usr/bin/python3
"""The real orbisk under Xvfb, driven through AT-SPI as a person uses it,
one scenario after another, each in a home of its own:

- first-launch: no connection, Preferences -> Accounts -> "+" ->
  "Amazon S3...", the new connection filled in, tested against moto and
  saved (checked in favorites.json and in the Secret Service), Preferences
  -> Updates -> "Check for update...", quitting;
- account-menu: two S3 connections on moto; the toolbar's account item
  opens the account menu, the second connection is chosen and shown in the
  same window frame, the menu bar's Account menu goes back to the first;
- passphrase: an SFTP connection (the sshd peer) whose key has a
  passphrase; a wrong answer to the sheet (with "Save in Keychain") is
  asked again and never kept,
  the right one connects the drive and is kept;
- main-window: the sidebar's buckets and a search in one of them;
- assistive: fields set through the text interface alone (as voice
  control does) reach the connection test and the record; a versioning
  choice made with a radio's Toggle action is announced and applied to the
  bucket; the grants' pop-ups are named after their grantees; an action
  window's refusal is readable;
- host-key: an SFTP connection whose host key is unknown; once the key is
  added and the connection saved, the window's title follows its state,
  and the change is announced.

The windows the scenarios open are audited as a screen reader needs them
(Session.audit): controls named, choices reachable through an action,
every shown text readable.

Snapshots of every window go to --snapshots/<scenario>. Exits 77 (skipped)
when Xvfb, D-Bus or AT-SPI cannot start. The program's secrets go to a
Secret Service of the session's own; without moto, sshd or gnome-keyring a
scenario's steps that need them are skipped with the reason.

    orbisk_atspi_test.py --orbisk build/bin/orbisk --snapshots build/atspi [scenario...]
"""

import argparse
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_session import Failure, Session, Unavailable, _wait  # noqa: E402

SKIP = 77


def check(condition, what):
    if not condition:
        raise Failure(what)


HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(os.path.dirname(HERE), "peers")


class Moto:
    """The moto peer with one bucket, or the reason it is missing."""

    def __init__(self, state, buckets=("atspi-bucket",)):
        self.state = state
        self.endpoint = None
        self.why_not = None
        code = subprocess.call([os.path.join(PEERS, "moto", "start"), state], stdout=subprocess.DEVNULL)
        if code != 0:
            self.why_not = "moto did not start (%d)" % code
            return
        try:
            self.endpoint = peer_settings(state)["ENDPOINT"]
            for bucket in buckets:
                urllib.request.urlopen(urllib.request.Request(self.endpoint + "/" + bucket, method="PUT")).read()
        except Exception:
            # The server runs in a session of its own: a failed set-up
            # stops it here, as no caller holds it to stop.
            self.stop()
            raise

    def stop(self):
        subprocess.call([os.path.join(PEERS, "moto", "stop"), self.state])


class Sshd:
    """The sshd peer (a key with a passphrase among its settings), or the
    reason it is missing."""

    def __init__(self):
        # Outside the test's private folder: the server reads the keys it
        # authorises as its test user.
        self.state = tempfile.mkdtemp(prefix="orbisk-atspi-sshd-")
        os.chmod(self.state, 0o755)
        self.why_not = None
        self.settings = {}
        code = subprocess.call([os.path.join(PEERS, "sshd", "start"), self.state], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        if code != 0:
            self.why_not = "sshd did not start (%d)" % code
            return
        self.settings = peer_settings(self.state)

    def stop(self):
        subprocess.call([os.path.join(PEERS, "sshd", "stop"), self.state])
        # The agent removes its socket as it ends, perhaps while this runs.
        for _ in range(50):
            shutil.rmtree(self.state, ignore_errors=True)
            if not os.path.exists(self.state):
                break
            time.sleep(0.1)


def peer_settings(state):
    settings = {}
    for line in open(os.path.join(state, "settings")):
        key, _, value = line.strip().partition("=")
        settings[key] = value
    return settings


def add_s3_connection(s, app, prefs, menu, home, moto, snapshots):
    """"+" -> "Amazon S3...": fill, test against moto, save; then the file and the keyring."""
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
    s.audit(app, snapshots)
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


def app_env(home, snapshots):
    """A fresh home of the program's own; its snapshots in their folder."""
    os.makedirs(home + "/run", mode=0o700, exist_ok=True)
    os.makedirs(snapshots, exist_ok=True)
    return {
        "HOME": home,
        "XDG_DATA_HOME": home + "/data",
        "XDG_CONFIG_HOME": home + "/config",
        "XDG_RUNTIME_DIR": home + "/run",
        "ORBISK_RUNTIME_DIR": home + "/run/orbisk",
        "ORBISK_UI_SNAPSHOT_DIR": snapshots,
    }


def write_connections(home, records):
    folder = os.path.join(home, "data", "Orbisk")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    with open(os.path.join(folder, "favorites.json"), "w") as out:
        json.dump(records, out)


def main_window(s, app):
    """The main window, whatever its title says (the selected connection
    and its state once the connections answered)."""
    return _wait(lambda: (s.all(app, "frame") or [None])[0], 15, "the main window")


def quit_app(s, app):
    """Quitting from the application menu ends the program cleanly."""
    s.act(s.find(app, "menu item", "Quit", showing=False), "Click", "Press", "Trigger", "activate")
    code = s.wait_exit(30)
    check(code == 0, "orbisk ended with %s after Quit" % code)


def extents(node):
    e = node.queryComponent().getExtents(0)  # desktop coordinates
    return (e.x, e.y, e.width, e.height)


def first_launch(s, start, home, snapshots, keyring):
    """No connection yet: the window opens the connection editor, which is
    cancelled; one added through Preferences; Updates; Quit."""
    app = start()
    # First launch: no connection, and the window opens the editor of a new
    # Amazon S3 connection.
    main = s.window(app, "Orbisk")
    # The window comes forward once the connections are started; acting
    # before that, a menu opened elsewhere would close as it does.
    s.wait_showing(main, "the main window")
    nickname = s.find(app, "text", "Nickname", limit=30)
    text = nickname.queryText()
    check(text.getText(0, text.characterCount) == "Amazon S3", "the editor shows the Amazon S3 template")
    print("ok first launch: the first-connection sheet")
    s.audit(app, snapshots)
    s.press(s.find(app, "push button", "Cancel"))
    s.gone(app, "text", "Nickname")

    # Preferences -> Accounts -> "+": the kinds are listed; "Amazon S3..."
    # adds one in the editor, tested against moto and saved.
    s.act(s.find(app, "menu item", "Preferences…", showing=False), "Click", "Press", "Trigger", "activate")
    prefs = s.window(app, "Preferences")
    s.find(prefs, "label", "No connection yet. Add one with the + button below.")
    plus = s.find(prefs, "push button", "Add connection")
    s.audit(app, snapshots)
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
    # The application menu's item brings the window to the front, wherever
    # the steps before left the windows.
    s.act(s.find(app, "menu item", "Preferences…", showing=False), "Click", "Press", "Trigger", "activate")
    s.click(s.find(prefs, "check box", "Updates"))
    check_button = s.find(prefs, "push button", "Check for update...")
    if s.enabled(check_button):
        s.press(check_button)
        outcomes = ("is up to date", "is available", "The check failed")
        shown = _wait(lambda: [t for t in s.texts(prefs) if any(o in t for o in outcomes)], 60, "the check's outcome")
        print("ok updates: check shows", shown)
    else:
        check(any("no update server" in t for t in s.texts(prefs)),
              "a build without an update server says so: %s" % s.texts(prefs))
        print("ok updates: no update server, button disabled")
    s.audit(app, snapshots)

    quit_app(s, app)
    print("ok quit")


def account_menu(s, start, home, snapshots, keyring):
    """Two S3 connections on moto: the toolbar's account item opens the
    account menu and choosing the second connection shows it (its name,
    its state, its buckets) in the same frame; the menu bar's Account menu
    goes back to the first."""
    if not keyring:
        print("SKIP account menu:", s.keyring_missing)
        return
    moto = Moto(os.path.join(home, "moto"), ("first-bucket", "second-bucket"))
    try:
        if not moto.endpoint:
            print("SKIP account menu:", moto.why_not)
            return
        records = []
        for number, name in ((1, "Drive One"), (2, "Drive Two")):
            key = "AKIDATSPI%d" % number
            records.append({"name": name, "id": ("%d" % number) * 32, "type": "s3", "host": moto.endpoint,
                            "username": key, "enabled": "true"})
            s.store_secret(moto.endpoint, key, "secret-%d" % number)
        write_connections(home, records)
        app = start()

        main = main_window(s, app)
        s.find(main, "list item", "first-bucket", limit=60)
        frame = extents(main)
        account = s.find(main, "push button", "Drive One")
        menu = s.popup(lambda: s.click(account))
        offered = [n.name for n in s.all(menu, "menu item")]
        check(offered[:2] == ["Drive One", "Drive Two"] and "Manage Accounts..." in offered,
              "the account menu lists the connections: %s" % offered)
        s.act(s.find(menu, "menu item", "Drive Two"), "Click", "Press", "Trigger", "activate")
        s.find(main, "list item", "second-bucket", limit=60)
        s.find(main, "push button", "Drive Two")
        check(extents(main) == frame, "the window keeps its frame: %s, then %s" % (frame, extents(main)))
        print("ok account menu: Drive Two chosen in the same frame", frame)
        s.audit(app, snapshots)

        s.act(s.find(app, "menu item", "Drive One", showing=False), "Click", "Press", "Trigger", "activate")
        s.find(main, "list item", "first-bucket", limit=30)
        s.find(main, "push button", "Drive One")
        check(extents(main) == frame, "the window keeps its frame: %s, then %s" % (frame, extents(main)))
        print("ok Account menu: Drive One chosen again")
        quit_app(s, app)
    finally:
        moto.stop()


def passphrase_sheet(s, start, home, snapshots, keyring):
    """An SFTP connection whose key has a passphrase: the sheet asks, a
    wrong answer is refused and never kept, the sheet asks again, and the
    right one connects the drive and only then is kept in the Secret
    Service."""
    if not keyring:
        print("SKIP passphrase sheet:", s.keyring_missing)
        return
    sshd = Sshd()
    try:
        if sshd.why_not:
            print("SKIP passphrase sheet:", sshd.why_not)
            return
        peer = sshd.settings
        area = os.path.join(peer["ROOT"], "atspi")
        os.makedirs(os.path.join(area, "on-the-server"))
        for folder in (area, os.path.join(area, "on-the-server")):
            shutil.chown(folder, peer["USER"])
        os.makedirs(os.path.join(home, ".ssh"), exist_ok=True)
        shutil.copy(peer["KNOWN_HOSTS"], os.path.join(home, ".ssh", "known_hosts"))
        key = peer["KEY_PASS"]
        write_connections(home, [{"name": "Keyed SFTP", "id": "5" * 32, "type": "sftp", "host": peer["HOST"],
                                  "port": peer["PORT"], "username": peer["USER"], "remotePath": area,
                                  "authMethods": "publickey", "private_key_file": key, "enabled": "true"}])
        app = start()
        question = 'Enter the key passphrase for "%s"' % key

        def answer(text, keep):
            s.find(app, "label", question, limit=60)
            field = s.find(app, "password text", "Passphrase")
            s.type_keys(field, text)
            box = s.find(app, "check box", "Save in Keychain")
            if keep and not s.checked(box):
                s.press(box)
                _wait(lambda: s.checked(box), 5, "Save in Keychain ticked", roots=[box])
            s.press(s.find(app, "push button", "Connect"))
            s.gone(app, "password text", "Passphrase")

        answer("not-the-passphrase", True)
        s.find(app, "label", question, limit=60)
        check(s.secret("SSH", key) is None, "a refused passphrase is not kept")
        print("ok passphrase sheet: a wrong passphrase is asked again and not kept")
        s.audit(app, snapshots)
        answer(peer["KEY_PASSPHRASE"], True)
        main = main_window(s, app)
        s.find(main, "push button", "Keyed SFTP", limit=30)
        _wait(lambda: "Connected" in (main.name or ""), 60, "the connection's state in the window's title",
              roots=[main])
        _wait(lambda: s.secret("SSH", key) == peer["KEY_PASSPHRASE"], 15, "the accepted passphrase in the keyring")
        check(not s.all(app, "label", question, showing=True), "the sheet is not shown again")
        print("ok passphrase sheet: the right one connects and is kept")
        quit_app(s, app)
    finally:
        sshd.stop()


def main_window_search(s, start, home, snapshots, keyring):
    """One S3 connection on moto: the sidebar lists its buckets; choosing
    one and typing in the toolbar's search lists the keys that match, in
    nested folders; choosing a hit shows its path in the detail pane."""
    if not keyring:
        print("SKIP main window:", s.keyring_missing)
        return
    moto = Moto(os.path.join(home, "moto"), ("mw-alpha", "mw-photos"))
    try:
        if not moto.endpoint:
            print("SKIP main window:", moto.why_not)
            return
        for key in ("2020/summer/needle-a.jpg", "2021/.hidden/needle-b.txt", "2021/other.bin"):
            urllib.request.urlopen(urllib.request.Request("%s/mw-photos/%s" % (moto.endpoint, key), data=b"12345",
                                                          headers={"Content-Type": "application/octet-stream"},
                                                          method="PUT")).read()
        s.store_secret(moto.endpoint, "AKIDATSPIMW", "secret-mw")
        write_connections(home, [{"name": "Main Drive", "id": "7" * 32, "type": "s3", "host": moto.endpoint,
                                   "username": "AKIDATSPIMW", "enabled": "true"}])
        app = start()
        main = main_window(s, app)
        buckets = s.find(main, "list", "Buckets", limit=30)
        s.find(buckets, "list item", "mw-alpha", limit=60)
        s.click(s.find(buckets, "list item", "mw-photos"))
        s.find(main, "list item", "Versioning")  # the settings actions of an S3 bucket
        field = s.find(main, "text", "Search")
        # The bucket list asked for when the drive connected may come in
        # after the user picked a bucket: it selects that bucket again, which
        # ends the search and empties the field. A person then types again.
        for attempt in range(3):
            try:
                if attempt:
                    s.type_text(field, "")
                s.type_keys(field, "needle")
                results = s.find(main, "table", "Search results", limit=10)
                break
            except Failure:
                if attempt == 2:
                    raise

        # One row a hit: its name, size and date, each a cell of its column.
        def names():
            return sorted(n.name for n in s.all(results, "table cell") if n.name.startswith("needle-"))
        shown = _wait(lambda: names() if len(names()) == 2 else None, 60, "two hits")
        check(shown == ["needle-a.jpg", "needle-b.txt"], "the hits: %s" % shown)
        cells = [n.name for n in s.all(results, "table cell")]
        check("5 bytes" in cells, "the size of a hit: %s" % cells)
        s.click(s.find(results, "table cell", "needle-b.txt"))
        s.find(main, "label", "2021/.hidden/needle-b.txt", limit=15)
        s.find(main, "push button", "Reveal in File Manager")
        s.find(main, "push button", "Reveal or open the selected result")
        print("ok main window: buckets listed, search hits", shown)
        s.audit(app, snapshots)
        quit_app(s, app)
    finally:
        moto.stop()


def bucket_versioning(endpoint, bucket):
    """The bucket's versioning status as the store holds it ("" when never set)."""
    answer = urllib.request.urlopen("%s/%s?versioning" % (endpoint, bucket)).read().decode()
    for status in ("Enabled", "Suspended"):
        if "<Status>%s</Status>" % status in answer:
            return status
    return ""


def assistive(s, start, home, snapshots, keyring):
    """What a screen reader or voice control does, on one S3 connection on
    moto: the first connection's fields set through the text interface
    alone reach the connection (its test and its record); a radio choice
    made with the Toggle action reaches the bucket (and is announced); an
    action window's refusal is readable; every window is audited."""
    if not keyring:
        print("SKIP assistive:", s.keyring_missing)
        return
    moto = Moto(os.path.join(home, "moto"), ("a11y-bucket",))
    try:
        if not moto.endpoint:
            print("SKIP assistive:", moto.why_not)
            return
        app = start()
        main = s.window(app, "Orbisk")
        s.wait_showing(main, "the main window")
        s.find(app, "text", "Nickname", limit=30)
        s.audit(app, snapshots)
        print("ok audit: the first-connection sheet")

        # Set as voice control sets them: no key is pressed.
        s.type_text(s.find(app, "text", "Endpoint"), moto.endpoint)
        s.type_text(s.find(app, "text", "Access Key ID"), "AKIDA11Y")
        s.type_text(s.find(app, "password text", "Secret Key"), "a11y-secret")
        s.press(s.find(app, "push button", "Test Connection"))
        _wait(lambda: "success" in s.texts(app), 60, "the test's answer \"success\" for the fields set")
        s.press(s.find(app, "push button", "Save"))
        favorites = os.path.join(home, "data", "Orbisk", "favorites.json")
        records = _wait(lambda: os.path.exists(favorites) and json.load(open(favorites)), 30, "the saved connection")
        check(records[0]["host"] == moto.endpoint and records[0]["username"] == "AKIDA11Y",
              "the record holds the fields set through the text interface: %s" % records[0])
        print("ok text interface: the fields set reach the test and the record")

        main = main_window(s, app)
        buckets = s.find(main, "list", "Buckets", limit=30)
        s.click(s.find(buckets, "list item", "a11y-bucket", limit=60))
        s.click(s.find(main, "list item", "Versioning"))
        enable = _wait(lambda: [n for n in s.all(main, "radio button", showing=True)
                                if n.name.strip() == "Enable Versioning" and s.enabled(n)], 30,
                       "the versioning choice")[0]
        s.audit(app, snapshots)
        print("ok audit: the bucket's versioning pane")
        # Toggle, not a click: the choice is the view's, and it is announced.
        s.announced("object:state-changed:checked", lambda: s.act(enable, "Toggle"),
                    lambda e: e.detail1 == 1 and e.source.name == enable.name)
        apply = s.find(main, "push button", "Apply Changes")
        _wait(lambda: s.enabled(apply), 15, "Apply Changes enabled by the toggled choice")
        s.press(apply)
        _wait(lambda: bucket_versioning(moto.endpoint, "a11y-bucket") == "Enabled", 30, "versioning enabled on moto")
        print("ok radio toggle: the choice reaches the bucket")

        # Each grant's pop-up is named after its grantee, its value apart.
        s.click(s.find(main, "list item", "Permissions (ACL)"))
        popups = _wait(lambda: [n for n in s.all(main, "combo box", showing=True)
                                if n.name.startswith("Permission of ")], 30, "the grants' permission pop-ups")
        check(all(n.name != "Permission of " for n in popups), "every pop-up names its grantee: %s" %
              [n.name for n in popups])
        s.audit(app, snapshots)
        print("ok permissions: pop-ups named", [n.name for n in popups])
        quit_app(s, app)
    finally:
        moto.stop()

    # An action window that refuses its item says why, readably.
    ui = os.path.join(os.path.dirname(s.program.args[0]), "orbisk-fileprovider-ui")
    if not os.access(ui, os.X_OK):
        print("SKIP action window: %s was not built" % ui)
        return
    missing = os.path.join(home, "no-such-item.txt")
    # Its snapshots apart: the program numbers its own from 0.
    action_snapshots = os.path.join(snapshots, "action-window")
    actions = s.start([ui, "--action", "GenerateURL", missing], "orbisk-fileprovider-ui",
                      app_env(home, action_snapshots), log=home + "/fileprovider-ui.log")
    message = _wait(lambda: [n for n in s.all(actions, "label", showing=True) if "could not be found" in s.readable(n)],
                    30, "the refusal's message")[0]
    check(missing in s.readable(message), "the message names the item: %r" % s.readable(message))
    s.audit(actions, action_snapshots)
    print("ok action window: the refusal is readable:", s.readable(message))
    s.press(s.find(actions, "push button", "Close"))
    s.wait_exit(30)


def host_key(s, start, home, snapshots, keyring):
    """An SFTP connection (the sshd peer) whose host key is not known yet:
    the window's title says so; once the key is added and the connection
    saved again, the title follows the connection to "Connected"."""
    sshd = Sshd()
    try:
        if sshd.why_not:
            print("SKIP host key:", sshd.why_not)
            return
        peer = sshd.settings
        area = os.path.join(peer["ROOT"], "hostkey")
        os.makedirs(area)
        shutil.chown(area, peer["USER"])
        write_connections(home, [{"name": "Unknown Host", "id": "6" * 32, "type": "sftp", "host": peer["HOST"],
                                  "port": peer["PORT"], "username": peer["USER"], "remotePath": area,
                                  "authMethods": "publickey", "private_key_file": peer["KEY_NOPASS"],
                                  "enabled": "true"}])
        app = start()
        main = main_window(s, app)
        _wait(lambda: "is unknown" in (main.name or ""), 60, "the unknown host key in the window's title",
              roots=[main])
        print("ok host key: the title says", main.name)
        s.audit(app, snapshots)

        os.makedirs(os.path.join(home, ".ssh"), exist_ok=True)
        shutil.copy(peer["KNOWN_HOSTS"], os.path.join(home, ".ssh", "known_hosts"))
        s.act(s.find(app, "menu item", "Preferences…", showing=False), "Click", "Press", "Trigger", "activate")
        prefs = s.window(app, "Preferences")
        nickname = s.find(prefs, "text", "Nickname", limit=30)
        s.type_text(nickname, "Known Host")  # through the text interface: the window need not have the focus
        # A screen reader hears the new title: the window's name changes.
        s.announced("object:property-change:accessible-name", lambda: s.press(s.find(prefs, "push button", "Save")),
                    lambda e: e.source.getRoleName() == "frame" and (e.source.name or "").endswith("Connected"),
                    limit=60)
        _wait(lambda: (main.name or "").endswith("Connected"), 15, "the title to follow the connection's state",
              roots=[main])
        check("is unknown" not in main.name, "the old state is gone from the title: %r" % main.name)
        print("ok host key: the title follows the connection:", main.name)
        s.audit(app, snapshots)
        quit_app(s, app)
    finally:
        sshd.stop()


# Each in a home of its own, with its snapshots in a folder of that name.
SCENARIOS = (("first-launch", first_launch), ("account-menu", account_menu), ("passphrase", passphrase_sheet),
             ("main-window", main_window_search), ("assistive", assistive), ("host-key", host_key))



def run(session, orbisk, root, snapshots, only):
    keyring = session.start_keyring()
    for name, scenario in SCENARIOS:
        if only and name not in only:
            continue
        home = os.path.join(root, name)
        os.makedirs(home)
        env = app_env(home, os.path.join(snapshots, name))
        try:
            scenario(session, lambda: session.start([orbisk], "orbisk", env, log=home + "/orbisk.log"), home,
                     env["ORBISK_UI_SNAPSHOT_DIR"], keyring)
        except Exception:
            log = os.path.join(home, "orbisk.log")
            if os.path.exists(log):
                sys.stdout.write("---- orbisk's output (%s) ----\n%s" % (name, open(log, errors="replace").read()))
            raise
        finally:
            # A connected drive's domain outlives the application: its host
            # (found beside orbisk) mounted the drive.
            end_drives(session, orbisk, env)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orbisk", required=True)
    parser.add_argument("--snapshots", required=True)
    parser.add_argument("scenarios", nargs="*", help="only these (%s)" % ", ".join(n for n, _ in SCENARIOS))
    args = parser.parse_args()
    if not os.access(args.orbisk, os.X_OK):
        print("SKIP: %s was not built" % args.orbisk)
        return SKIP
    os.makedirs(args.snapshots, exist_ok=True)
    for name in os.listdir(args.snapshots):
        path = os.path.join(args.snapshots, name)
        if name in dict(SCENARIOS):
            shutil.rmtree(path)
        elif os.path.isfile(path):
            os.unlink(path)
    with tempfile.TemporaryDirectory(prefix="orbisk-atspi-") as root:
        try:
            with Session(root) as session:
                run(session, os.path.abspath(args.orbisk), root, os.path.abspath(args.snapshots), args.scenarios)
        except Unavailable as why:
            print("SKIP:", why)
            return SKIP
        except Exception:
            traceback.print_exc()
            return 1
    print("snapshots:", args.snapshots)
    return 0


if __name__ == "__main__":
    sys.exit(main())

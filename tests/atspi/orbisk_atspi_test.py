#!/usr/bin/python3
"""The real orbisk under Xvfb, driven through AT-SPI as a person uses it:
first launch with no connection, Preferences -> Accounts -> "+" menu,
Preferences -> Updates -> "Check for update...", quitting. Snapshots of
every window go to --snapshots. Exits 77 (skipped) when Xvfb, D-Bus or
AT-SPI cannot start.

    orbisk_atspi_test.py --orbisk build/app/orbisk --snapshots build/atspi
"""

import argparse
import os
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_session import Failure, Session, Unavailable  # noqa: E402

SKIP = 77


def check(condition, what):
    if not condition:
        raise Failure(what)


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
    app = session.start([orbisk], "orbisk", env, log=home + "/orbisk.log")
    s = session

    # First launch: no connection, and the window says how to add one.
    main = s.window(app, "Orbisk")
    s.find(main, "label", "No connection")
    check(any("Add a connection" in t for t in s.texts(main)), "the window says how to add a connection: %s" % s.texts(main))
    print("ok first launch:", [t for t in s.texts(main) if t])

    # Preferences -> Accounts -> "+": the kinds are listed, disabled until
    # the connection editor exists.
    s.press(s.find(main, "push button", "Open Accounts..."))
    prefs = s.window(app, "Preferences")
    s.find(prefs, "label", "No connection yet. Add one with the + button below.")
    plus = s.find(prefs, "push button", "Add connection")
    menu = s.popup(lambda: s.click(plus))
    item = s.find(menu, "menu item", "Amazon S3...")
    check(not s.enabled(item), "\"Amazon S3...\" is disabled until it opens an editor")
    offered = [n.name for n in s.all(menu, "menu item")]
    s.snapshot(snapshots)
    s.key("Escape")
    s.gone(menu, "menu item", "Amazon S3...")
    print("ok accounts + menu:", offered)

    # Preferences -> Updates -> "Check for update...": its outcome shows.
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

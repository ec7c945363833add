"""Drives a real program the way a person (or a screen reader) does: an X
server of its own (Xvfb), a private D-Bus session with the accessibility
bus, and the program's controls found through AT-SPI by role and name.

    with Session(home) as s:
        app = s.start([orbisk])
        s.press(s.find(app, "push button", "Cancel"))

Raises Unavailable when Xvfb, D-Bus or AT-SPI cannot start; the caller skips.
Every process started here is ended by Session.close().
"""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import time


class Unavailable(Exception):
    """The environment cannot run the session (no Xvfb, no AT-SPI)."""


class Failure(AssertionError):
    pass


# The applications started here. The client side of AT-SPI caches each
# application's tree (children, names, states) and keeps it current from the
# application's change signals; on a loaded machine a window shown while its
# parent's children were being fetched can stay missing from that cache for
# good. A wait that has not been met for a while drops these caches, so the
# tree is read from the applications again.
_applications = []
_REFRESH_EVERY = 2.0


def _refresh_caches(nodes=()):
    for app in list(_applications):
        try:
            app.clear_cache()
        except Exception:  # the application is gone
            _applications.remove(app)
    # Popup menus are no children of their application on the bus, so
    # clearing the application's cache does not reach them: the nodes a
    # wait looks under are cleared as well.
    for node in nodes:
        try:
            node.clear_cache()
        except Exception:  # the node is gone
            pass


def _pump():
    """Hands the AT-SPI events that arrived to their listeners (and the
    client's cache), as a screen reader's main loop does."""
    try:
        from gi.repository import GLib
    except ImportError:
        return
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


# The limits the tests give are what a quiet machine needs; a busy machine of
# two cores takes several times as long. A wait ends as soon as its condition
# holds, so the slack costs only a failing test its time.
_SLACK = 3


def _wait(predicate, limit, what, roots=()):
    start = time.monotonic()
    limit *= _SLACK
    end = start + limit
    refreshed = start
    last = None
    while time.monotonic() < end:
        try:
            value = predicate()
            if value:
                return value
        except Exception as error:  # the tree changes while it is read
            last = error
        time.sleep(0.1)
        _pump()
        if time.monotonic() - refreshed >= _REFRESH_EVERY:
            _refresh_caches(roots)
            refreshed = time.monotonic()
    raise Failure("timed out after %.0f s waiting for %s%s" % (limit, what, " (%s)" % last if last else ""))


# The events that keep the client's cache of a program's tree current.
_KEPT_CURRENT_BY = ("object:state-changed", "object:property-change", "object:children-changed")


def _heard(event):
    """Nothing to do: the client's cache takes each event in as it comes."""


# Roles a person operates: each must carry a name (or a label relation).
_CONTROLS = {"push button", "toggle button", "check box", "radio button", "combo box", "text", "password text",
             "spin button", "slider", "list", "page tab", "tree", "table"}
# Roles that make a choice, and the actions (any one) that make it.
_CHOICE_ACTIONS = {"check box": {"toggle", "press", "click"}, "radio button": {"toggle", "press", "click"},
                   "toggle button": {"toggle", "press", "click"}, "combo box": {"press", "showmenu", "click"},
                   "push button": {"press", "click", "showmenu"}, "page tab": {"press", "click", "toggle"}}
# A text line of a window dump: text "<what it shows>" = "<the same>",
# maybe over lines.
_DUMPED_TEXT = re.compile(r'^text "(.*?)"(?: = ".*?")?(?: disabled)?$', re.MULTILINE | re.DOTALL)


class Session:
    def __init__(self, home):
        self.home = home
        self.processes = []
        self.env = dict(os.environ)
        self.pyatspi = None

    # ---- setting up ----

    def __enter__(self):
        try:
            self._start_x()
            self._start_bus()
            self._connect_atspi()
        except Exception:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _spawn(self, argv, **kw):
        p = subprocess.Popen(argv, env=self.env, start_new_session=True, **kw)
        self.processes.append(p)
        return p

    def _start_x(self):
        if not shutil.which("Xvfb"):
            raise Unavailable("Xvfb is not installed")
        read, write = os.pipe()
        xvfb = self._spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                           pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        display = b""
        end = time.monotonic() + 20
        while not display.endswith(b"\n") and time.monotonic() < end and xvfb.poll() is None:
            chunk = os.read(read, 16)
            if not chunk:
                break
            display += chunk
        os.close(read)
        if not display.strip():
            raise Unavailable("Xvfb did not start")
        self.env["DISPLAY"] = ":" + display.decode().strip()
        self.env.pop("WAYLAND_DISPLAY", None)

    def _start_bus(self):
        if not shutil.which("dbus-daemon"):
            raise Unavailable("dbus-daemon is not installed")
        bus = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise Unavailable("no D-Bus session bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self._accessible_qt()

    def start_keyring(self):
        """A Secret Service of the session's own on its bus (gnome-keyring,
        its login keyring unlocked with an empty password); False with the
        reason in self.keyring_missing when it cannot start."""
        self.keyring_missing = None
        if not shutil.which("gnome-keyring-daemon") or not shutil.which("dbus-send"):
            self.keyring_missing = "gnome-keyring-daemon or dbus-send is not installed"
            return False
        runtime = os.path.join(self.home, "keyring-run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.env.update({"XDG_RUNTIME_DIR": runtime, "HOME": self.home,
                         "XDG_DATA_HOME": os.path.join(self.home, "keyring-data")})
        daemon = self._spawn(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        daemon.stdin.write(b"\n")
        daemon.stdin.close()

        def ready():
            owner = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                    "string:org.freedesktop.secrets"], env=self.env, capture_output=True)
            if b"boolean true" not in owner.stdout:
                return False
            alias = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                    "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias",
                                    "string:default"], env=self.env, capture_output=True)
            return b"/org/freedesktop/secrets/collection/" in alias.stdout
        try:
            _wait(ready, 20, "gnome-keyring on the session bus")
        except Failure as error:
            self.keyring_missing = str(error)
            return False
        return True

    def store_secret(self, service, account, secret):
        """Stores a secret for (service, account) in the session's Secret Service."""
        subprocess.run(["secret-tool", "store", "--label=%s %s" % (service, account), "service", service,
                        "account", account], env=self.env, input=secret.encode(), check=True)

    def run(self, argv, env=None):
        """Runs a command to its end in the session (its buses, its display)
        with env added; its output is returned."""
        full = dict(self.env)
        full.update(env or {})
        return subprocess.run(argv, env=full, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120).stdout

    def secret(self, service, account):
        """The Secret Service's secret for (service, account), or None."""
        out = subprocess.run(["secret-tool", "lookup", "service", service, "account", account], env=self.env,
                             capture_output=True)
        return out.stdout.decode() if out.returncode == 0 else None

    def _accessible_qt(self):
        # Qt programs publish their controls whatever the desktop's setting.
        self.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        self.env["QT_ACCESSIBILITY"] = "1"
        self.env["NO_AT_BRIDGE"] = "0"
        self.env["QT_QPA_PLATFORM"] = "xcb"

    def _connect_atspi(self):
        # pyatspi reads the bus addresses from the environment when imported.
        os.environ.update({k: self.env[k] for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")})
        try:
            import pyatspi  # noqa: E402 (needs the environment above)
        except ImportError as error:
            raise Unavailable("python3-pyatspi is not installed (%s)" % error)
        self.pyatspi = pyatspi
        try:
            _wait(lambda: pyatspi.Registry.getDesktop(0) is not None, 20, "the AT-SPI registry")
        except Failure as error:
            raise Unavailable("AT-SPI did not start: %s" % error)
        # Listening as a screen reader does: a Qt program sends the changes
        # of its states, names and children only while some client listens
        # for them, and without them the client's cache of its tree keeps
        # what it first read (a button enabled long after it was disabled,
        # a focus that moved, a window's old title).
        for event in _KEPT_CURRENT_BY:
            pyatspi.Registry.registerEventListener(_heard, event)

    def close(self):
        del _applications[:]
        for p in reversed(self.processes):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in reversed(self.processes):
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.processes = []

    # ---- the program ----

    def start(self, argv, name, env=None, log=None):
        """Starts a program and waits for its accessible application."""
        full = dict(self.env)
        full.update(env or {})
        out = open(log, "wb") if log else subprocess.DEVNULL
        p = subprocess.Popen(argv, env=full, stdout=out, stderr=subprocess.STDOUT)
        self.processes.insert(0, p)  # ended before the buses it uses
        self.program = p
        app = _wait(lambda: self.application(name), 30, "the application %r on the accessibility bus" % name)
        _applications.append(app)
        return app

    def application(self, name):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            if a is not None and a.name == name:
                return a
        return None

    # ---- finding ----

    def all(self, root, role=None, name=None, showing=False):
        """Every accessible under root with that role name and name."""
        found = []
        stack = [root]
        while stack:
            node = stack.pop()
            if node is None:
                continue
            try:
                matches = (role is None or node.getRoleName() == role) and (name is None or node.name == name)
                if matches and showing:
                    matches = node.getState().contains(self.pyatspi.STATE_SHOWING)
                if matches:
                    found.append(node)
                stack.extend(node.getChildAtIndex(i) for i in range(node.childCount - 1, -1, -1))
            except Exception:
                continue  # gone while walking
        return found

    def find(self, root, role, name, limit=15, showing=True):
        return _wait(lambda: (self.all(root, role, name, showing) or [None])[0], limit,
                     "%s %r" % (role, name), roots=[root])

    def gone(self, root, role, name, limit=15):
        _wait(lambda: not self.all(root, role, name, showing=True), limit, "%s %r to go" % (role, name))

    def texts(self, root):
        """The names of every label showing under root."""
        return [n.name for n in self.all(root, "label", showing=True)]

    def window(self, app, title, limit=15):
        def match():
            for role in ("frame", "window", "dialog"):
                for w in self.all(app, role):
                    if w.name == title or w.name.startswith(title + " — "):
                        return w
            return None
        return _wait(match, limit, "a window titled %r" % title)

    def wait_showing(self, node, what, limit=15):
        _wait(lambda: node.getState().contains(self.pyatspi.STATE_SHOWING), limit, "%s shown" % what, roots=[node])

    # ---- acting ----

    def enabled(self, node):
        s = node.getState()
        return s.contains(self.pyatspi.STATE_ENABLED) or s.contains(self.pyatspi.STATE_SENSITIVE)

    def checked(self, node):
        return node.getState().contains(self.pyatspi.STATE_CHECKED)

    def act(self, node, *names):
        """Runs the first of the node's actions whose name is in names."""
        action = node.queryAction()
        available = [action.getName(i) for i in range(action.nActions)]
        for want in names:
            for i, have in enumerate(available):
                if have.lower() == want.lower():
                    action.doAction(i)
                    return
        raise Failure("%s %r has no action %s (it has %s)" % (node.getRoleName(), node.name, names, available))

    def press(self, node):
        self.act(node, "Press", "press", "click", "Toggle", "activate")

    def click(self, node):
        """A click of the first mouse button in the middle of the node."""
        e = node.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        self.pyatspi.Registry.generateMouseEvent(e.x + e.width // 2, e.y + e.height // 2, "b1c")

    def _listening(self, event_type, collect, act, answer, limit, what, roots_are_collected=False):
        """Runs act while listening for AT-SPI events of event_type, keeps
        what collect(event) gives for each (None: nothing), and waits until
        answer(collected) gives something, which it returns."""
        collected = []

        def seen(event):
            try:
                value = collect(event)
                if value is not None:
                    collected.append(value)
            except Exception:  # the source is gone
                pass

        registry = self.pyatspi.Registry
        registry.registerEventListener(seen, event_type)
        try:
            act()

            def pumped():
                _pump()
                return answer(collected)
            return _wait(pumped, limit, what, roots=collected if roots_are_collected else ())
        finally:
            registry.deregisterEventListener(seen, event_type)

    def popup(self, open_it, limit=15, item=None):
        """Runs open_it and answers the popup menu it shows, or with item
        (role, name) that item of it. Popups are no children of their
        application on the bus: they are told by event. Any menu shown
        meanwhile is looked through, as an event of another menu may arrive
        in between."""
        shown = []

        def menu_of(event):
            if event.detail1 and event.source.getRoleName() in ("popup menu", "menu"):
                return event.source
            return None

        def answer(menus):
            shown[:] = menus
            if item is None:
                return menus[-1] if menus else None
            for menu in reversed(menus):
                found = self.all(menu, item[0], item[1], showing=True)
                if found:
                    return found[0]
            return None
        what = "a popup menu" if item is None else "a popup menu with %s %r" % item
        try:
            return self._listening("object:state-changed:showing", menu_of, open_it, answer, limit, what,
                                   roots_are_collected=True)
        except Failure as error:
            raise Failure("%s; menus shown: %s" % (error, [self._describe(m) for m in shown]))

    def _describe(self, menu):
        def showing(node):
            return "" if node.getState().contains(self.pyatspi.STATE_SHOWING) else " (not showing)"
        try:
            return "%s %r%s with %s" % (menu.getRoleName(), menu.name, showing(menu),
                                        ["%s%s" % (n.name, showing(n)) for n in self.all(menu, "menu item")])
        except Exception as error:  # gone
            return "a menu that is gone (%s)" % error

    def announced(self, event_type, act, match, limit=15):
        """Runs act and waits for an AT-SPI event of event_type (e.g.
        "object:state-changed:checked") whose source and detail match
        (match(event) is true): what a screen reader hears of the change."""
        return self._listening(event_type, lambda event: event if match(event) else None, act,
                               lambda heard: heard[0] if heard else None, limit, "the event %s" % event_type)

    def readable(self, node):
        """What a screen reader can read of a node: its name, description
        and text, whitespace folded."""
        parts = [node.name or "", node.description or ""]
        try:
            text = node.queryText()
            parts.append(text.getText(0, text.characterCount))
        except NotImplementedError:
            pass
        return " ".join(" ".join(parts).split())

    def audit(self, root, snapshots=None, limit=10):
        """Checks what a screen reader needs of every control showing under
        root: each control is named (by its name or a label relation),
        each choice has an action that makes it, and, with the snapshot
        folder, every text the program's windows show is readable through
        AT-SPI. Raises Failure listing every fault found."""
        shown = self._shown_texts(snapshots) if snapshots else []
        found = []

        def clean():
            # Read again until clean or out of time: the tree of a window
            # just shown may reach the client's cache late.
            found[:] = self._faults(root, shown)
            return not found
        try:
            _wait(clean, limit, "a clean audit", roots=[root])
        except Failure:
            windows = []
            for i in range(root.childCount):
                try:
                    w = root.getChildAtIndex(i)
                    windows.append("%s %r (%d children)" % (w.getRoleName(), w.name, w.childCount))
                except Exception:
                    windows.append("a window that is gone")
            raise Failure("accessibility faults under %s %r (its windows: %s):\n  %s" % (
                root.getRoleName(), root.name, ", ".join(windows), "\n  ".join(found)))

    def _faults(self, root, shown):
        # Names, states and actions as the program holds them now, not as
        # the client's cache last heard of them: a button disabled after
        # a save reads as enabled from a stale cache, with no action.
        with self._uncached(root):
            return self._faults_now(root, shown)

    def _faults_now(self, root, shown):
        faults = []
        readable = []
        for node in self.all(root):
            try:
                readable.append(self.readable(node))
                if not node.getState().contains(self.pyatspi.STATE_SHOWING):
                    continue
                role = node.getRoleName()
                if role in _CONTROLS and not node.name and not self._labelled(node):
                    faults.append("%s without a name (%s)" % (role, self._path(node)))
                wanted = _CHOICE_ACTIONS.get(role)
                if wanted and self.enabled(node):
                    try:
                        action = node.queryAction()
                        have = {action.getName(i).lower() for i in range(action.nActions)}
                    except NotImplementedError:
                        have = set()
                    if not have & wanted:
                        faults.append("%s %r has no action to choose it (it has %s)" % (role, node.name, sorted(have)))
            except Exception:
                continue  # gone while walking
        everything = "\n".join(readable)
        faults.extend("the shown text %r is not readable through AT-SPI" % text for text in shown
                      if text not in everything)
        return faults

    @contextlib.contextmanager
    def _uncached(self, root):
        """The client's cache of root's program is off meanwhile: the tree
        is read as the program holds it now (a dialog shown while the
        cache was being filled can be missing from it)."""
        from gi.repository import Atspi
        app = root.get_application()
        app.set_cache_mask(Atspi.Cache.NONE)
        try:
            yield
        finally:
            app.set_cache_mask(Atspi.Cache.DEFAULT)

    def _labelled(self, node):
        try:
            for relation in node.getRelationSet():
                if relation.getRelationType() == self.pyatspi.RELATION_LABELLED_BY and relation.getNTargets():
                    return True
        except Exception:
            pass
        return False

    def _path(self, node):
        names = []
        while node is not None and len(names) < 6:
            try:
                names.append("%s %r" % (node.getRoleName(), node.name))
                node = node.parent
            except Exception:
                break
        return " < ".join(names)

    def _shown_texts(self, folder):
        """The texts of the window dumps a new snapshot writes to folder
        (the program's own account of what it shows), whitespace folded."""
        before = set(os.listdir(folder)) if os.path.isdir(folder) else set()
        self.snapshot(folder)
        texts = set()
        for name in sorted(set(os.listdir(folder)) - before):
            if not name.endswith(".txt"):
                continue
            for match in _DUMPED_TEXT.finditer(open(os.path.join(folder, name), errors="replace").read()):
                text = " ".join(match.group(1).split())
                if text:
                    texts.add(text)
        return sorted(texts)

    def type_text(self, node, text):
        node.queryEditableText().setTextContents(text)

    def type_keys(self, node, text):
        """Focuses a field and types into it key by key, as a person does."""
        # Asked again until it holds: a window raised meanwhile takes the
        # focus away.
        def focused():
            # The state as the program holds it now: a cached one can miss
            # the focus change for good once other windows were walked.
            try:
                node.clear_cache()
            except Exception:  # the node is gone
                pass
            if node.getState().contains(self.pyatspi.STATE_FOCUSED):
                return True
            node.queryComponent().grabFocus()
            return False
        _wait(focused, 20, "the focus in %r" % node.name)
        self.pyatspi.Registry.generateKeyboardEvent(0, text, self.pyatspi.KEY_STRING)
        # A password field shows as many masks as characters typed.
        _wait(lambda: node.queryText().getText(0, -1) == text or
              (node.getRoleName() == "password text" and node.queryText().characterCount == len(text)), 10,
              "%r typed into %r" % ("*" * len(text), node.name))

    def key(self, keysym_name):
        """A key pressed and released on the X server (e.g. "Escape")."""
        codes = {"Escape": 9, "Return": 36}
        self.pyatspi.Registry.generateKeyboardEvent(codes[keysym_name], None, self.pyatspi.KEY_PRESSRELEASE)

    def wait_exit(self, limit=30):
        try:
            return self.program.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within %d s" % limit)

    def snapshot(self, folder):
        """Asks the program for snapshots of its windows (SIGUSR1)."""
        before = set(os.listdir(folder)) if os.path.isdir(folder) else set()
        self.program.send_signal(signal.SIGUSR1)
        _wait(lambda: len(set(os.listdir(folder)) - before) >= 2, 15, "snapshots in %s" % folder)

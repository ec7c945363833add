#!/usr/bin/python3
"""The README's install recipe: the target `programs` built, then `cmake
--install` into a fresh prefix: exactly the five programs side by side,
their shared libraries in lib/orbisk, the launcher (valid for
desktop-file-validate, naming the installed program) and the icons. The
installed programs find everything they need in the prefix and nothing in the
build folder (no LD_LIBRARY_PATH; ldd names no file of the build): `kvfs
--help` and `orbisk-domains --help` run, and the installed orbisk shows its
window on an X server of its own (Xvfb) and ends cleanly on SIGTERM. Without
Xvfb the window is not checked and the test is skipped (77) after the rest.
The build tree already holds the same programs side by side in its bin
folder, so that they find each other there too.

    orbisk_install_test.py --build build
"""

import argparse
import os
import re
import signal
import shutil
import subprocess
import sys
import tempfile
import time

EXPECTED = {
    "bin/orbisk", "bin/orbisk-domains", "bin/orbisk-fileprovider", "bin/orbisk-fileprovider-ui", "bin/kvfs",
    "share/applications/orbisk.desktop",
    "share/icons/hicolor/scalable/apps/orbisk.svg",
    "share/icons/hicolor/symbolic/apps/orbisk-status-symbolic.svg",
}


def installed(prefix):
    found = set()
    for folder, _, files in os.walk(prefix):
        for name in files:
            found.add(os.path.relpath(os.path.join(folder, name), prefix))
    return found


def without_build_paths(env):
    """The environment with nothing that points into a build folder's libraries."""
    env = dict(env)
    for name in ("LD_LIBRARY_PATH", "LD_PRELOAD"):
        env.pop(name, None)
    return env


def start_xvfb(root):
    """An X server of the test's own: (process, display), or (None, reason)."""
    if not shutil.which("Xvfb"):
        return None, "Xvfb is not installed"
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    os.close(write)
    display = b""
    while not display.endswith(b"\n"):
        chunk = os.read(read, 16)  # the server's end closes the pipe
        if not chunk:
            break
        display += chunk
    os.close(read)
    if not display.strip():
        xvfb.kill()
        xvfb.wait()
        return None, "Xvfb did not start"
    return xvfb, ":" + display.decode().strip()


def shown_window(display):
    """Whether a window of class orbisk is mapped on the display."""
    env = dict(os.environ, DISPLAY=display)
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
    for wid in re.findall(r"^\s*(0x[0-9a-f]+) .*\(\"orbisk\" ", tree, re.M):
        info = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True).stdout
        if "IsViewable" in info:
            return True
    return False


def run_until_window(program, root, clean):
    """Starts the installed `program` in a home of its own under `root` until
    its window shows on an X server of its own (offscreen, until its launch
    ends, without Xvfb), then ends it with SIGTERM: (started, why skipped or
    None, what went wrong)."""
    home = os.path.join(root, "home")
    os.makedirs(home + "/run", mode=0o700, exist_ok=True)
    env = dict(clean, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
               XDG_RUNTIME_DIR=home + "/run", ORBISK_RUNTIME_DIR=home + "/run/orbisk")
    for name in ("ORBISK_APPLICATION_PATH", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    xvfb, display = start_xvfb(root)
    if xvfb is None:
        skipped = display
        env["QT_QPA_PLATFORM"] = "offscreen"
    else:
        skipped = None
        env["DISPLAY"] = display
    log = os.path.join(root, "orbisk.log")
    try:
        with open(log, "wb") as out:
            p = subprocess.Popen([program], env=env, stdout=out, stderr=subprocess.STDOUT)

            # Until the window shows (or, offscreen, the launch ends), or the program ends.
            def ready():
                if xvfb is not None:
                    return shown_window(display)
                return b"applicationDidFinishLaunching" in open(log, "rb").read()
            end = time.monotonic() + 180
            while time.monotonic() < end and not ready() and p.poll() is None:
                time.sleep(0.2)
            started = ready()
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            try:
                code = p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                code = p.wait()
    finally:
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait()
    if not started or code != 0:
        return False, skipped, "the installed orbisk did not %s (exit %s):\n%s" % (
            "start" if skipped else "show its window", code, open(log).read())
    return True, skipped, ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    programs = sorted(f for f in EXPECTED if f.startswith("bin/"))
    apart = [p for p in programs if not os.access(os.path.join(args.build, p), os.X_OK)]
    if apart:
        print("not side by side in the build's bin folder: %s" % apart)
        return 1
    build = os.path.realpath(args.build)
    # The README's build line (a no-op when `make test` built everything).
    subprocess.run(["cmake", "--build", build, "--target", "programs"], check=True, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory(prefix="orbisk-install-") as root:
        prefix = os.path.join(root, "prefix with space")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        found = installed(prefix)
        # The programs' own shared libraries, in their private folder.
        libraries = {f for f in found if f.startswith("lib/orbisk/") and ".so" in f}
        if not libraries:
            print("no shared library was installed in lib/orbisk")
            return 1
        found -= libraries
        if found != EXPECTED:
            print("installed files differ:\n  missing %s\n  extra %s" % (sorted(EXPECTED - found), sorted(found - EXPECTED)))
            return 1
        # The manifest names every file installed, so that they can be removed.
        manifest = os.path.join(args.build, "install_manifest.txt")
        listed = {os.path.relpath(line.rstrip("\n"), prefix) for line in open(manifest) if line.strip()}
        if listed != found | libraries:
            print("install_manifest.txt differs:\n  unlisted %s\n  not installed %s"
                  % (sorted((found | libraries) - listed), sorted(listed - (found | libraries))))
            return 1
        launcher = os.path.join(prefix, "share/applications/orbisk.desktop")
        text = open(launcher).read()
        if "TryExec=%s/bin/orbisk\n" % prefix not in text:
            print("the launcher does not name the installed program:\n" + text)
            return 1
        if shutil.which("desktop-file-validate"):
            check = subprocess.run(["desktop-file-validate", launcher], capture_output=True, text=True)
            if check.returncode != 0 or check.stdout.strip():
                print("desktop-file-validate:", check.stdout, check.stderr)
                return 1
        else:
            print("note: desktop-file-validate is not installed; the launcher was not validated")

        # Everything a program or library loads is found in the prefix or the
        # system, none in the build folder.
        clean = without_build_paths(os.environ)
        for f in sorted(found | libraries):
            if not (f.startswith("bin/") or ".so" in f):
                continue
            ldd = subprocess.run(["ldd", os.path.join(prefix, f)], env=clean, capture_output=True, text=True).stdout
            if "not found" in ldd or build in ldd:
                print("ldd %s names a missing library or one of the build:\n%s" % (f, ldd))
                return 1
        # Each prints its own usage (orbisk-domains takes no --help: it
        # answers with its usage and status 2), which only a program that
        # loaded can.
        for program, usage, status in (("kvfs", "Usage: kvfs", 0), ("orbisk-domains", "usage: orbisk-domains", 2)):
            run = subprocess.run([os.path.join(prefix, "bin", program), "--help"], env=clean, capture_output=True,
                                 text=True, timeout=60)
            if run.returncode != status or usage not in run.stdout + run.stderr:
                print("the installed %s --help failed (%d):\n%s%s" % (program, run.returncode, run.stdout, run.stderr))
                return 1

        # The installed copy runs from the prefix.
        started, skipped, why = run_until_window(os.path.join(prefix, "bin/orbisk"), root, clean)
        if not started:
            print(why)
            return 1
    if skipped:
        print("skipped: %s: the installed orbisk ran offscreen; its window was not checked" % skipped)
        return 77
    print("ok: installed", len(EXPECTED), "files; the installed programs ran; orbisk showed its window")
    return 0


if __name__ == "__main__":
    sys.exit(main())

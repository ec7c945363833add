#!/usr/bin/python3
"""`cmake --install` into a fresh prefix: exactly the programs side by side,
their shared libraries in lib/orbisk, the launcher (valid for desktop-file-validate, naming the installed program)
and the icons; then the installed orbisk starts from the prefix and ends
cleanly on SIGTERM. The build tree already holds the same programs side by
side in its bin folder, so that they find each other there too.

    orbisk_install_test.py --build build
"""

import argparse
import os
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    programs = sorted(f for f in EXPECTED if f.startswith("bin/"))
    apart = [p for p in programs if not os.access(os.path.join(args.build, p), os.X_OK)]
    if apart:
        print("not side by side in the build's bin folder: %s" % apart)
        return 1
    with tempfile.TemporaryDirectory(prefix="orbisk-install-") as root:
        prefix = os.path.join(root, "prefix with space")
        subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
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

        # The installed copy runs from the prefix.
        home = os.path.join(root, "home")
        os.makedirs(home + "/run", mode=0o700)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
                   XDG_RUNTIME_DIR=home + "/run", ORBISK_RUNTIME_DIR=home + "/run/orbisk", QT_QPA_PLATFORM="offscreen")
        for name in ("ORBISK_APPLICATION_PATH", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        log = os.path.join(root, "orbisk.log")
        with open(log, "wb") as out:
            p = subprocess.Popen([os.path.join(prefix, "bin/orbisk")], env=env, stdout=out, stderr=subprocess.STDOUT)
            end = time.monotonic() + 30
            while time.monotonic() < end and b"applicationDidFinishLaunching" not in open(log, "rb").read():
                if p.poll() is not None:
                    break
                time.sleep(0.1)
            started = b"applicationDidFinishLaunching" in open(log, "rb").read()
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            try:
                code = p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                code = p.wait()
        if not started or code != 0:
            print("the installed orbisk did not run (started %s, exit %s):\n%s" % (started, code, open(log).read()))
            return 1
    print("ok: installed", len(EXPECTED), "files; the installed orbisk ran")
    return 0


if __name__ == "__main__":
    sys.exit(main())

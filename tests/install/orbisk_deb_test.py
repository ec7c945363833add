#!/usr/bin/python3
"""The Debian package (`make deb`, cpack -G DEB) made into a temporary
folder: its name orbisk_<version>_<arch>.deb, its fields (the project's
version; Depends naming the Debian packages dpkg-shlibdeps found, each one a
package dpkg knows, and fuse3), and its files: the five programs in /usr/bin,
their libraries in /usr/lib/orbisk (run paths relative to themselves), the
launcher naming /usr/bin/orbisk and the icons in the hicolor theme, nothing
else. The programs unpacked from it run (`kvfs --help`).

With --install (only when ORBISK_DEB_INSTALL_TEST=1, else skipped with 77:
it changes the machine; CI sets it) the package is installed with apt-get,
the installed kvfs runs, the installed orbisk shows its window on an X
server of its own, and after `apt-get remove orbisk` none of its files is
left (then its record is purged from dpkg).

    orbisk_deb_test.py --build build --version 2021.6.4 [--install]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orbisk_install_test import run_until_window, without_build_paths  # noqa: E402

PROGRAMS = ["kvfs", "orbisk", "orbisk-domains", "orbisk-fileprovider", "orbisk-fileprovider-ui"]
FILES = {"usr/bin/" + p for p in PROGRAMS} | {
    "usr/share/applications/orbisk.desktop",
    "usr/share/icons/hicolor/scalable/apps/orbisk.svg",
    "usr/share/icons/hicolor/symbolic/apps/orbisk-status-symbolic.svg",
}


def run(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw).stdout


def runpath(binary):
    found = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\]", run(["readelf", "-d", binary]))
    return found.group(1) if found else None


def check_package(deb, version, root):
    """Failures of the package's fields and files."""
    failures = []
    fields = {name: run(["dpkg-deb", "-f", deb, name]).strip()
              for name in ("Package", "Version", "Architecture", "Depends")}
    arch = run(["dpkg", "--print-architecture"]).strip()
    if (fields["Package"], fields["Version"], fields["Architecture"]) != ("orbisk", version, arch):
        failures.append("fields: %s" % fields)
    depends = [alt.strip().split(" ")[0] for item in fields["Depends"].split(",") for alt in item.split("|")]
    for needed in ("libc6", "fuse3"):
        if needed not in depends:
            failures.append("Depends lacks %s: %s" % (needed, fields["Depends"]))
    if not any(d.startswith("libqt6widgets6") for d in depends) or not any(d.startswith("libcurl") for d in depends):
        failures.append("Depends lacks the Qt or curl libraries (dpkg-shlibdeps): %s" % fields["Depends"])
    unknown = [d for d in depends if subprocess.run(["dpkg-query", "-W", d], capture_output=True).returncode != 0]
    if unknown:
        failures.append("Depends names packages dpkg does not know: %s" % unknown)

    listed = set()
    for line in run(["dpkg-deb", "-c", deb]).splitlines():
        path = line.split()[-1]
        if not line.startswith("d"):
            listed.add(path[2:] if path.startswith("./") else path)
    libraries = {f for f in listed if f.startswith("usr/lib/orbisk/") and ".so" in f}
    if not libraries:
        failures.append("no library in usr/lib/orbisk")
    if listed - libraries != FILES:
        failures.append("files differ:\n  missing %s\n  extra %s" % (sorted(FILES - listed), sorted(listed - libraries - FILES)))

    run(["dpkg-deb", "-x", deb, root])
    launcher = open(os.path.join(root, "usr/share/applications/orbisk.desktop")).read()
    if "TryExec=/usr/bin/orbisk\n" not in launcher or 'Exec="/usr/bin/orbisk"' not in launcher:
        failures.append("the launcher does not name /usr/bin/orbisk:\n" + launcher)
    for program in PROGRAMS:
        if runpath(os.path.join(root, "usr/bin", program)) != "$ORIGIN/../lib/orbisk":
            failures.append("run path of %s: %s" % (program, runpath(os.path.join(root, "usr/bin", program))))
    for library in sorted(libraries):
        if runpath(os.path.join(root, library)) not in ("$ORIGIN", None):
            failures.append("run path of %s: %s" % (library, runpath(os.path.join(root, library))))
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "LD_PRELOAD")}
    unpacked = subprocess.run([os.path.join(root, "usr/bin/kvfs"), "--help"], env=env, capture_output=True, text=True)
    if unpacked.returncode != 0 or "Usage: kvfs" not in unpacked.stdout:
        failures.append("the unpacked kvfs --help: %d\n%s%s" % (unpacked.returncode, unpacked.stdout, unpacked.stderr))
    return failures


def install_and_remove(deb, version):
    """Failures of installing the package with apt and removing it."""
    sudo = [] if os.geteuid() == 0 else ["sudo", "-n"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", deb], check=True, env=env)
    failures = []
    try:
        files = [f for f in run(["dpkg-query", "-L", "orbisk"]).splitlines() if os.path.isfile(f)]
        if "/usr/bin/kvfs" not in files:
            failures.append("dpkg lists no /usr/bin/kvfs: %s" % files)
        help = subprocess.run(["/usr/bin/kvfs", "--help"], capture_output=True, text=True)
        if help.returncode != 0 or "Usage: kvfs" not in help.stdout:
            failures.append("the installed kvfs --help: %d\n%s%s" % (help.returncode, help.stdout, help.stderr))
        # The installed application shows its window (offscreen, starts,
        # where no Xvfb is installed).
        with tempfile.TemporaryDirectory(prefix="orbisk-deb-run-") as root:
            started, skipped, why = run_until_window("/usr/bin/orbisk", root, without_build_paths(os.environ))
            if not started:
                failures.append(why)
            elif skipped:
                print("note: %s: the installed orbisk ran offscreen; its window was not checked" % skipped)
    finally:
        subprocess.run(sudo + ["apt-get", "remove", "-y", "-qq", "orbisk"], check=True, env=env)
    left = [f for f in files if os.path.lexists(f)]
    if left:
        failures.append("left after apt-get remove: %s" % left)
    state = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", "orbisk"], capture_output=True, text=True).stdout
    if "installed" in state.split():
        failures.append("still installed: %s" % state)
    # dpkg keeps the record of a removed package that has maintainer scripts
    # (ldconfig) until it is purged: the machine is left as it was found.
    subprocess.run(sudo + ["dpkg", "--purge", "orbisk"], check=True, stdout=subprocess.DEVNULL)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--install", action="store_true")
    args = parser.parse_args()
    if args.install and os.environ.get("ORBISK_DEB_INSTALL_TEST") != "1":
        print("skipped: installing the package changes this machine; set ORBISK_DEB_INSTALL_TEST=1 to run it")
        return 77
    build = os.path.realpath(args.build)
    with tempfile.TemporaryDirectory(prefix="orbisk-deb-") as folder:
        subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", folder],
                       check=True, stdout=subprocess.DEVNULL)
        arch = run(["dpkg", "--print-architecture"]).strip()
        deb = os.path.join(folder, "orbisk_%s_%s.deb" % (args.version, arch))
        if not os.path.isfile(deb):
            print("no %s; made: %s" % (os.path.basename(deb), os.listdir(folder)))
            return 1
        if args.install:
            failures = install_and_remove(deb, args.version)
        else:
            failures = check_package(deb, args.version, os.path.join(folder, "unpacked"))
    if failures:
        print("\n".join(failures))
        return 1
    print("ok: %s" % os.path.basename(deb))
    return 0


if __name__ == "__main__":
    sys.exit(main())

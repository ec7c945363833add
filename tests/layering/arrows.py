#!/usr/bin/env python3
"""Checks that the source tree's rooms include each other only downward.

Each folder below is a room; a file may include headers of its own room and
of the rooms listed for it, never of a room above it. The table is the map a
newcomer reads to find the layers: the engine library (src/) from the bottom
(core) to the top (engine), the platform layers beneath everything, and the
application's rooms from the messaging client up to the shell, and the two
extensions over them.

Usage: arrows.py <source root>. Prints each include that points the wrong way
and exits 1; exits 0 when every arrow points down.
"""
import os
import re
import sys

# room -> rooms it may include (its own room is always allowed).
ENGINE = {"src/core", "src/connections", "src/cache", "src/mount", "src/engine"}
BELOW_APP = ENGINE | {"platform"}
ALLOWED = {
    "platform": set(),
    "src/core": {"platform"},
    "src/connections": {"src/core", "platform"},
    "src/cache": {"src/connections", "src/core", "platform"},
    "src/mount": {"src/cache", "src/connections", "src/core", "platform"},
    "src/engine": {"src/mount", "src/cache", "src/connections", "src/core", "platform"},
    # The application: windows use models, models use the messaging client.
    "app/messaging": BELOW_APP,
    "app/buckets": BELOW_APP | {"app/messaging"},
    "app/connections": BELOW_APP | {"app/buckets", "app/messaging"},
    "app/signin": BELOW_APP | {"app/connections", "app/buckets", "app/messaging"},
    "app/bucketpanes": BELOW_APP | {"app/connections", "app/buckets", "app/messaging"},
    "app/objects": BELOW_APP | {"app/bucketpanes", "app/connections", "app/buckets", "app/messaging"},
    "app/window": BELOW_APP | {"app/bucketpanes", "app/signin", "app/connections", "app/buckets", "app/messaging"},
    "app/shell": BELOW_APP | {"app/window", "app/objects", "app/bucketpanes", "app/signin", "app/connections",
                              "app/buckets", "app/messaging"},
    # The extensions: the messaging client and, for the UI extension, the
    # object views and the panes they show.
    "fileprovider": {"platform", "app/messaging"},
    "fileprovider-ui": {"platform", "fileprovider", "app/objects", "app/bucketpanes", "app/connections",
                        "app/buckets", "app/messaging"},
}

# Includes that still point up, each with why it stands (file, included header).
KNOWN_UPWARD = {
    # The application's encryption pane shows the object views' KMS key
    # chooser, which is built on the object action state.
    ("app/bucketpanes/BucketAppPanes.h", "app/objects/FPUIViews.h"),
    # A new Store selects the first pane of the S3 table.
    ("app/connections/Store.cpp", "app/bucketpanes/BucketActions.h"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def room_of_include(target):
    """The room a quoted include names, or None for one outside the tree's rooms."""
    parts = target.split("/")
    if len(parts) < 2:
        return None
    if parts[0] in ("core", "connections", "cache", "mount", "engine"):
        return "src/" + parts[0]
    if parts[0] == "platform":
        return "platform"
    if parts[0] == "app" and len(parts) > 2:
        return "app/" + parts[1]
    if parts[0] in ("app", "fileprovider", "fileprovider-ui"):
        return parts[0]
    return None


def check(root):
    wrong = []
    for room, allowed in sorted(ALLOWED.items()):
        folder = os.path.join(root, room)
        if not os.path.isdir(folder):
            wrong.append(f"{room}: the folder is missing")
            continue
        for dirpath, _, names in os.walk(folder):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = room_of_include(match.group(1))
                        if target is None or target == room or target in allowed:
                            continue
                        relative = os.path.relpath(path, root)
                        if (relative, match.group(1)) in KNOWN_UPWARD:
                            continue
                        wrong.append(f"{relative}:{number}: {room} includes {match.group(1)} ({target} is above it)")
    return wrong


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    wrong = check(sys.argv[1])
    for line in wrong:
        print(line)
    if wrong:
        print(f"{len(wrong)} include(s) point the wrong way")
        return 1
    print("every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())

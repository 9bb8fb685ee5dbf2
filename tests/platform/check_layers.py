#!/usr/bin/env python3
"""Fails when a platform concern includes one above it (or a folder outside
platform/): the layers stack base < text < files < tls < net < module <
objects, each including only itself and those below."""
import os
import re
import sys

ORDER = ["base", "text", "files", "tls", "net", "module", "objects"]
root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
platform = os.path.join(root, "platform")
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
bad = []
for concern in ORDER:
    for folder, _, files in os.walk(os.path.join(platform, concern)):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for target in include.findall(f.read()):
                    parts = target.split("/")
                    if len(parts) == 1:
                        continue  # the contract's generated header
                    if parts[0] != "platform" or len(parts) < 3:
                        bad.append(f"{os.path.relpath(path, root)} includes {target}")
                        continue
                    if parts[1] not in ORDER or ORDER.index(parts[1]) > ORDER.index(concern):
                        bad.append(f"{os.path.relpath(path, root)} includes {target}")
for line in bad:
    print(line)
print(f"{len(bad)} includes run upward" if bad else "the platform layers stack")
sys.exit(1 if bad else 0)

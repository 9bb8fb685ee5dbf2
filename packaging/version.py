#!/usr/bin/python3
"""The release's name, version and publisher, read from the module's version
block (contract/VelkFTP.rc), the one place they are written: the
DLL's version resource, the Linux module's version section, the packages
and the archive all carry what it says.

The block's own fields stay as they are (the module's version resource is
part of what callers see), so the publisher is the holder named in its
LegalCopyright and the product the InternalName.

Usage: version.py RC [FIELD]   FIELD: version, product, publisher, or all
(shell assignments, the default).
"""
import re
import sys


def read(rc_path):
    with open(rc_path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^\s*FILEVERSION\s+(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)", text, re.M)
    if not m:
        raise SystemExit("%s: no FILEVERSION line" % rc_path)
    fields = dict(re.findall(r'VALUE\s+"(\w+)"\s*,\s*"([^"]*)"', text))
    holder = re.sub(r"^Copyright\s*(\(C\)|\u00a9)?\s*[\d\s,-]*", "", fields.get("LegalCopyright", "")).strip()
    info = {
        "version": ".".join(m.groups()),
        "product": fields.get("InternalName", "").strip(),
        "publisher": holder,
    }
    for name, value in info.items():
        if not value:
            raise SystemExit("%s: the version block gives no %s" % (rc_path, name))
    return info


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    info = read(sys.argv[1])
    field = sys.argv[2] if len(sys.argv) == 3 else "all"
    if field == "all":
        for name, value in info.items():
            print("%s='%s'" % (name, value.replace("'", "'\\''")))
    elif field in info:
        print(info[field])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()

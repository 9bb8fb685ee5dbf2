#!/usr/bin/python3
"""Writes the WiX source of a Windows Installer package of VelkFTP.DLL.

The registry rows are not written by hand: they are what the module's own
registration writes, taken from a registry file the Linux build of the same
module produced when it registered itself (registration script and
type-library table of contract), with the module's path, the type
library's target system and its directory put in as the package installs
them. A new class, interface or library version in the contract reaches the
package without a change here; the package tests compare what it writes
with what regsvr32 writes.

Usage: wxs.py --arch x64|x86 --registration FILE --module-path PATH
              --dll32 FILE [--dll64 FILE] --tlb32 FILE [--tlb64 FILE]
              --readme FILE --rc FILE [--version V] -o OUT.wxs
--module-path is the path the registration file names the module by.
--version replaces the version block's (the tests build an older package).
"""
import argparse
import os
import re
import struct
import sys
import uuid
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import version as version_source  # noqa: E402

# Fixed for the life of the product: Windows Installer finds an installed
# release to upgrade by its package's upgrade code. One per package, so the
# 32-bit package never replaces the 64-bit one.
UPGRADE_CODES = {
    "x64": "{5C0A8F4E-3B71-4E0B-9D52-7A1F3C6E2B90}",
    "x86": "{8E2D4B17-6C93-4F5A-A1E8-0B7D9C3F4A62}",
}
# Product and component codes are derived from this and stay the same from
# one build of a release to the next.
NAMESPACE = uuid.UUID("2F6B7C1E-94A3-4D28-8E5F-C0A1B2D3E4F5")

# On 64-bit Windows these subtrees of the classes root are kept apart for
# 32-bit and 64-bit programs; every other key (program identifiers, type
# libraries) is one for both.
PER_VIEW = ("clsid", "interface")

LIBFLAG_FHASDISKIMAGE = 0x8


def guid(*parts):
    return "{%s}" % str(uuid.uuid5(NAMESPACE, " ".join(parts))).upper()


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        e = text[i + 1]
        if e == "x":
            out.append(chr(int(text[i + 2:i + 4], 16)))
            i += 4
            continue
        out.append({"\\": "\\", '"': '"', "n": "\n", "r": "\r", "t": "\t"}[e])
        i += 2
    return "".join(out)


def read_registration(path):
    """[(key path below the classes root, {value name: data})] in file order."""
    keys = []
    root = "HKEY_CLASSES_ROOT"
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("[") and line.endswith("]"):
                name = line[1:-1]
                if name == root:
                    continue
                if not name.startswith(root + "\\"):
                    raise SystemExit("%s: a key outside the classes root: %s" % (path, name))
                keys.append((name[len(root) + 1:], {}))
                continue
            m = re.match(r'^(@|"((?:[^"\\]|\\.)*)")="((?:[^"\\]|\\.)*)"$', line)
            if m:
                if not keys:
                    raise SystemExit("%s: a value before any key" % path)
                keys[-1][1]["" if m.group(1) == "@" else unescape(m.group(2))] = unescape(m.group(3))
    if not keys:
        raise SystemExit("%s: no keys" % path)
    return keys


def library_flags(tlb):
    """The library flags the system's registration writes for a type
    library loaded from a file: the file's own, and that it has a file."""
    with open(tlb, "rb") as f:
        head = f.read(32)
    if len(head) < 32 or head[:4] != b"MSFT":
        raise SystemExit("%s: not a type library" % tlb)
    return str((struct.unpack_from("<I", head, 28)[0] & 0xFFFF) | LIBFLAG_FHASDISKIMAGE)


class Module:
    def __init__(self, bits, dll, tlb):
        self.bits = bits
        self.dll = dll
        self.tlb = tlb
        self.name = "x64" if bits == 64 else "x86"
        self.system = "win64" if bits == 64 else "win32"
        self.file_id = "Module%d" % bits
        self.dir_id = "DIR%d" % bits


def rows_for(keys, module, module_path, shared):
    """(key, name, value) rows of one module's registration. shared: also
    the keys both registry views have in common."""
    helpdir = os.path.dirname(module_path) + "/"
    library_system = re.compile(r"^(TypeLib\\\{[^}]+\}\\[^\\]+\\[0-9a-fA-F]+\\)win32$", re.I)
    library_flags_key = re.compile(r"^TypeLib\\\{[^}]+\}\\[^\\]+\\FLAGS$", re.I)
    leaves = {k.lower() for k, _ in keys}
    parents = {k.lower().rsplit("\\", 1)[0] for k, _ in keys if "\\" in k}
    rows = []
    for key, values in keys:
        m = library_system.match(key)
        own = key.split("\\", 1)[0].lower() in PER_VIEW or m is not None
        if not own and not shared:
            continue
        if m:
            key = m.group(1) + module.system
        if not values:
            # A key that holds nothing and has no subkeys (Programmable)
            # is created on its own; parents come with their subkeys.
            if key.lower() in leaves and key.lower() not in parents:
                rows.append((key, "*", None))
            continue
        for name, data in values.items():
            if data == module_path:
                data = "[#%s]" % module.file_id
            elif name == "" and data == helpdir and key.lower().endswith("\\helpdir"):
                data = "[%s]" % module.dir_id
            elif name == "" and library_flags_key.match(key):
                data = library_flags(module.tlb)
            rows.append((key, name, data))
    return rows


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--arch", choices=("x64", "x86"), required=True)
    p.add_argument("--registration", required=True)
    p.add_argument("--module-path", required=True)
    p.add_argument("--dll32", required=True)
    p.add_argument("--dll64")
    p.add_argument("--tlb32", required=True)
    p.add_argument("--tlb64")
    p.add_argument("--readme", required=True)
    p.add_argument("--rc", required=True)
    p.add_argument("--version")
    p.add_argument("-o", "--output", required=True)
    a = p.parse_args()

    info = version_source.read(a.rc)
    version = a.version or info["version"]
    keys = read_registration(a.registration)
    modules = [Module(32, a.dll32, a.tlb32)]
    if a.arch == "x64":
        if not a.dll64 or not a.tlb64:
            p.error("the x64 package needs --dll64 and --tlb64")
        # The 64-bit module writes the keys both views share, as regsvr32
        # leaves them when the 64-bit module is registered last.
        modules.insert(0, Module(64, a.dll64, a.tlb64))

    out = []
    w = out.append
    w('<?xml version="1.0" encoding="utf-8"?>')
    w("<!-- Generated by packaging/wxs.py; do not edit. -->")
    w('<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">')
    w('  <Product Id=%s Name=%s Version=%s Manufacturer=%s Language="1033" UpgradeCode=%s>' % (
        quoteattr(guid("product", a.arch, version)), quoteattr(info["product"]), quoteattr(version),
        quoteattr(info["publisher"]), quoteattr(UPGRADE_CODES[a.arch])))
    w('    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine" Description=%s/>' % (
        quoteattr("%s %s (%s)" % (info["product"], version, a.arch))))
    w('    <MajorUpgrade DowngradeErrorMessage=%s/>' % quoteattr(
        "A newer version of %s is already installed." % info["product"]))
    if a.arch == "x86":
        # On 64-bit Windows the x64 package serves 32-bit hosts too; this
        # one beside it would register the shared program identifiers a
        # second time and take them away when removed.
        w('    <Condition Message=%s>NOT VersionNT64</Condition>' % quoteattr(
            "This package is for 32-bit Windows. On 64-bit Windows install the x64 package: it serves "
            "32-bit and 64-bit programs."))
    w('    <Media Id="1" Cabinet="velkftp.cab" EmbedCab="yes"/>')
    w('    <Property Id="ARPNOMODIFY" Value="1"/>')
    w('    <Directory Id="TARGETDIR" Name="SourceDir">')
    w('      <Directory Id=%s>' % quoteattr("ProgramFiles64Folder" if a.arch == "x64" else "ProgramFilesFolder"))
    w('        <Directory Id="INSTALLDIR" Name=%s>' % quoteattr(info["product"]))
    w('          <Component Id="Readme" Guid=%s%s>' % (
        quoteattr(guid("component", a.arch, "Readme")), ' Win64="yes"' if a.arch == "x64" else ""))
    w('            <File Id="Readme" Name="README.md" Source=%s KeyPath="yes"/>' % quoteattr(a.readme))
    w("          </Component>")
    for i, module in enumerate(modules):
        w('          <Directory Id=%s Name=%s>' % (quoteattr(module.dir_id), quoteattr(module.name)))
        w('            <Component Id=%s Guid=%s Win64=%s>' % (
            quoteattr(module.file_id), quoteattr(guid("component", a.arch, module.file_id)),
            quoteattr("yes" if module.bits == 64 else "no")))
        w('              <File Id=%s Name="VelkFTP.DLL" Source=%s KeyPath="yes"/>' % (
            quoteattr(module.file_id), quoteattr(module.dll)))
        for key, name, data in rows_for(keys, module, a.module_path, shared=(i == 0)):
            attrs = 'Root="HKCR" Key=%s' % quoteattr(key)
            if name:
                attrs += " Name=%s" % quoteattr(name)
            w('              <RegistryValue %s Type="string" Value=%s/>' % (attrs, quoteattr(data or "")))
        w("            </Component>")
        w("          </Directory>")
    w("        </Directory>")
    w("      </Directory>")
    w("    </Directory>")
    w('    <Feature Id="Complete" Level="1">')
    w('      <ComponentRef Id="Readme"/>')
    for module in modules:
        w('      <ComponentRef Id=%s/>' % quoteattr(module.file_id))
    w("    </Feature>")
    w("  </Product>")
    w("</Wix>")
    with open(a.output, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()

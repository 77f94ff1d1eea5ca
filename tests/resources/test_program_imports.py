"""The five programs as built, read the way Windows' loader reads them: every
DLL they import must be one that a plain Windows ships, they are GUI programs,
and they carry the shared manifest.

Under Wine nothing else would notice a stray DLL: Wine has a builtin of many
DLLs that Windows lacks (zlib1.dll among them), so a program that runs here
may stop on Windows with "... was not found" before its window shows."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("E2E_BUILD_DIR", ROOT / "build" / "windows"))
NAMES = ["QZYenile", "morvel2yenile", "BrandelYenile", "CorvikYenile", "LumtaverYenile"]
OBJDUMP = "x86_64-w64-mingw32-objdump"

# What the programs need from Windows; every one is part of the system.
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "comctl32.dll", "shell32.dll", "ole32.dll",
               "odbc32.dll", "msimg32.dll", "msvcrt.dll"}
# The MinGW runtime, which -static links into the programs instead.
MINGW_RUNTIME = re.compile(r"^(libgcc_s_.*|libstdc\+\+-\d+|libwinpthread-\d+|libssp-\d+)\.dll$", re.I)

RT_MANIFEST, CREATEPROCESS_MANIFEST = 0x18, 1


def missing(what):
    """As the e2e harness's missing(): ./build.sh test fails, a run by hand skips."""
    if os.environ.get("UPDATER_REQUIRE_ALL") == "1":
        pytest.fail(f"missing: {what}", pytrace=False)
    pytest.skip(f"missing: {what}")


def objdump(*args):
    if not shutil.which(OBJDUMP):
        missing(OBJDUMP)
    return subprocess.run([OBJDUMP, *map(str, args)], capture_output=True, text=True, check=True).stdout


def program(name):
    exe = BUILD / "updater" / "products" / f"{name}.exe"
    if not exe.exists():
        missing(f"{exe.name} (not built under {BUILD})")
    return exe


def imported_dlls(headers):
    """Every DLL named in the import tables (delay-loaded ones included)."""
    return re.findall(r"^\s*DLL Name: (\S+)$", headers, re.M)


def resource_leaves(headers):
    """{(type, name): (rva, size)} of the resources with numeric type and name."""
    leaves, path = {}, []
    section = headers.split("The .rsrc Resource Directory section:", 1)[-1]
    for line in section.splitlines():
        entry = re.match(r"^[0-9a-f]+( +)Entry: (?:ID: 0x([0-9a-f]+)|name: .*?: (\S+),)", line)
        leaf = re.match(r"^[0-9a-f]+ +Leaf: Addr: 0x([0-9a-f]+), Size: 0x([0-9a-f]+)", line)
        if entry:
            depth = (len(entry.group(1)) - 3) // 2  # type, name, language
            path[depth:] = [int(entry.group(2), 16) if entry.group(2) else entry.group(3)]
        elif leaf and len(path) == 3:
            leaves[tuple(path[:2])] = (int(leaf.group(1), 16), int(leaf.group(2), 16))
    return leaves


def resource_bytes(exe, headers, rva, size):
    """The bytes of a resource, found through the .rsrc section's file offset."""
    base = int(re.search(r"^ImageBase\s+([0-9a-f]+)$", headers, re.M).group(1), 16)
    vma, offset = re.search(r"^\s*\d+ \.rsrc\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)",
                            objdump("-h", exe), re.M).groups()
    start = rva - (int(vma, 16) - base) + int(offset, 16)
    return exe.read_bytes()[start:start + size]


@pytest.mark.parametrize("name", NAMES)
def test_program_imports_only_dlls_that_windows_ships(name):
    dlls = imported_dlls(objdump("-p", program(name)))
    assert "kernel32.dll" in {d.lower() for d in dlls}, f"no import table read from {name}.exe"
    runtime = [d for d in dlls if MINGW_RUNTIME.match(d)]
    assert not runtime, f"{name}.exe imports the MinGW runtime: {', '.join(runtime)}"
    foreign = [d for d in dlls if d.lower() not in SYSTEM_DLLS]
    assert not foreign, f"{name}.exe imports DLLs that Windows does not ship: {', '.join(foreign)}"


@pytest.mark.parametrize("name", NAMES)
def test_program_is_a_gui_program_with_the_manifest(name):
    exe = program(name)
    headers = objdump("-p", exe)
    assert re.search(r"^Subsystem\s+00000002\s+\(Windows GUI\)$", headers, re.M), f"{name}.exe is no GUI program"
    leaves = resource_leaves(headers)
    assert (RT_MANIFEST, CREATEPROCESS_MANIFEST) in leaves, f"{name}.exe carries no manifest"
    manifest = resource_bytes(exe, headers, *leaves[(RT_MANIFEST, CREATEPROCESS_MANIFEST)])
    assert manifest == (ROOT / "updater" / "products" / "updater.manifest").read_bytes()

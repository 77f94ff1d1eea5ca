#!/usr/bin/env python3
"""The demo: every updater installs a newer build of a small demo product.

Starts the stand-in SQL Server on the deployment address with demo data (for
each of the five products a newer build, zipped, with its file age and the
version its updater expects), lays out demo/<updater>/ with an older build of
the product, runs each updater there under Wine, answers its boxes, and says
in a few plain lines what happened. Then it runs each updater a second time,
which finds the product up to date ("Bu versiya endirilib").

The demo product is tests/helpers' fakeproduct.exe, which notes how it was
started and ends. Run through `./build.sh demo`, which builds everything and
provides a display (the user's, else Xvfb).
"""
import io
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build"
WINDOWS_BUILD = Path(os.environ.get("DEMO_WINDOWS_BUILD", BUILD / "windows")).resolve()
PRODUCTS_DIR = WINDOWS_BUILD / "updater" / "products"
HELPERS_DIR = WINDOWS_BUILD / "tests" / "helpers"
DEMO = ROOT / "demo"


def deployment_setting(name):
    """A build setting as the Windows build was configured with it."""
    for line in (WINDOWS_BUILD / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise SystemExit(f"demo: {name} not found in {WINDOWS_BUILD}/CMakeCache.txt")

# updater, product, archive, stop file, version column, file-age column, archive column, version
UPDATERS = [
    ("QZYenile", "Torvane.exe", "Torvane.zip", "dayan.qz", "QZyenileVer", "QZfileage", "QZFayl", 1),
    ("morvel2yenile", "morvel2.exe", "morvel2.zip", None, "morvel2yenileVer", "morvel2fileage", "morvel2fayl", 1),
    ("BrandelYenile", "Brandel1.exe", "Brandel.zip", "dayan.brandel1", "BRANDELyenileVer", "BRANDELfileage",
     "BRANDELfayl", 1),
    ("CorvikYenile", "Corvik.exe", "Corvik.zip", "dayan.corvik", "CORVIKyenileVer", "CORVIKfileage",
     "CORVIKfayl_2", 2),
    ("LumtaverYenile", "lumtaver.exe", "lumtaver.zip", None, "lumtaveryenileVer", "lumtaverfileage",
     "lumtaverfayl", 1),
]
NEW_BUILD_DATE = (2026, 12, 1, 12, 0, 0)
OLD_BUILD_MTIME = time.mktime((2025, 6, 1, 9, 30, 0, 0, 0, -1))


def dos_age(date):
    y, mo, d, h, mi, s = date
    value = ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | (s // 2)
    return value - (1 << 32) if value >= 1 << 31 else value


def demo_build(base, label):
    # PE files tolerate bytes after their image: two builds of one program.
    return base + f"\0demo build {label}\0".encode()


def wine_env(prefix, log):
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all", FAKEPRODUCT_LOG=str(log))
    return env


def start_wine(env):
    """Keeps one wineserver, with Wine's own services, for the whole demo. The
    services outlive the program that started them and keep its output
    handles, so they are started here with nothing to inherit."""
    subprocess.run(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wine", "wineboot"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def wintool(env, *args):
    with tempfile.TemporaryFile() as out:
        code = subprocess.run(["wine", str(HELPERS_DIR / "wintool.exe"), *args], env=env, stdin=subprocess.DEVNULL,
                              stdout=out, stderr=subprocess.DEVNULL, timeout=60).returncode
        out.seek(0)
        text = out.read().decode("utf-8", "replace")
    return json.loads(text) if code == 0 and text.strip() else []


def colours(picture, region=None):
    """How many distinct colours the PNG `picture` has (within `region`, a
    window's [left, top, right, bottom])."""
    crop = []
    if region:
        left, top, right, bottom = (int(v) for v in region)
        crop = ["-crop", f"{right - left}x{bottom - top}+{left}+{top}", "+repage"]
    out = subprocess.run(["convert", str(picture), *crop, "-format", "%k", "info:"],
                         capture_output=True, text=True).stdout.strip()
    return int(out) if out.isdigit() else 0


def painted_screenshot(path, window, process, timeout=5):
    """A screenshot of the screen once `window` (as wintool lists it) is drawn
    on it: a window can be listed before its picture has reached the screen,
    which then shows bare black there. False when the window stayed undrawn
    while the program ran (and then no file is left)."""
    end = time.monotonic() + timeout
    while process.poll() is None and time.monotonic() < end:
        subprocess.run(["import", "-window", "root", str(path)], capture_output=True)
        if path.exists() and colours(path, window["rect"]) > 1:
            return True
        time.sleep(0.1)
    path.unlink(missing_ok=True)
    return False


def run_updater(name, folder, env, screenshot=None):
    """Runs one updater in `folder`, clicking away its boxes; returns (exit code, box texts)."""
    exe = PRODUCTS_DIR / f"{name}.exe"
    process = subprocess.Popen(["wine", str(exe)], cwd=folder, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    boxes, started, shot = [], time.monotonic(), screenshot is None
    while process.poll() is None:
        if time.monotonic() - started > 90:
            process.kill()
            wintool(env, "kill", "--exe", f"{name}.exe")
            boxes.append("(timed out)")
            break
        if not shot:
            # As soon as the main form shows: the quick updaters are done within a second.
            forms = [w for w in wintool(env, "windows", "--exe", f"{name}.exe") if w["class"] == "TForm1"]
            shot = bool(forms) and painted_screenshot(screenshot, forms[0], process)
        for box in wintool(env, "boxes", "--exe", f"{name}.exe"):
            if not shot:  # the main form with its box
                shot = painted_screenshot(screenshot, box, process)
            boxes.append(f'[{box["caption"]}] {box["text"]}')
            wintool(env, "click", "--hwnd", str(box["hwnd"]), "--button", box["buttons"][0]["text"])
            if "icon" in box and box["icon"]:
                # An error box leaves the program idle; the user would close it.
                for window in wintool(env, "windows", "--exe", f"{name}.exe"):
                    if window["class"] != "#32770":
                        wintool(env, "close", "--hwnd", str(window["hwnd"]))
        time.sleep(0.3)
    return process.wait(), boxes


def main():
    fakeproduct = HELPERS_DIR / "fakeproduct.exe"
    password_tool = BUILD / "host" / "tests" / "print_password"
    for needed in [fakeproduct, password_tool] + [PRODUCTS_DIR / f"{u[0]}.exe" for u in UPDATERS]:
        if not needed.exists():
            sys.exit(f"demo: {needed} is missing; run ./build.sh demo")
    password = subprocess.run([str(password_tool)], capture_output=True, text=True, check=True).stdout.strip()
    base = fakeproduct.read_bytes()

    shutil.rmtree(DEMO, ignore_errors=True)
    DEMO.mkdir()
    prefix = Path(os.environ.get("WINEPREFIX", BUILD / "wine-prefix"))
    database = DEMO / "blobs.sqlite"
    columns, values = [], []
    for name, product, archive, stop, ver_col, age_col, zip_col, version in UPDATERS:
        packed = io.BytesIO()
        with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(zipfile.ZipInfo(product, NEW_BUILD_DATE), demo_build(base, 2))
        columns += [f"{ver_col} int", f"{age_col} int", f"{zip_col} blob"]
        values += [version, dos_age(NEW_BUILD_DATE), packed.getvalue()]
        folder = DEMO / name
        folder.mkdir()
        (folder / product).write_bytes(demo_build(base, 1))
        os.utime(folder / product, (OLD_BUILD_MTIME, OLD_BUILD_MTIME))
    with sqlite3.connect(database) as db:
        db.execute(f"create table blobs ({', '.join(columns)})")
        db.execute(f"insert into blobs values ({', '.join('?' * len(values))})", values)
    db.close()

    server = subprocess.Popen(
        [sys.executable, str(ROOT / "tools" / "tds_server.py"),
         "--host", deployment_setting("UPDATER_SERVER_ADDRESS"), "--port", deployment_setting("UPDATER_SERVER_PORT"),
         "--db", str(database), "--user", "daimi", "--database", "RS", "--query-log", str(DEMO / "queries.log")],
        env=dict(os.environ, TDS_SERVER_PASSWORD=password), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = server.stdout.readline().decode().strip()
    if not line.startswith("listening"):
        sys.exit(f"demo: the stand-in server did not start: {server.stderr.read().decode()}")
    print(f"stand-in SQL Server {line} (database RS, table blobs with a newer build of each product)")
    try:
        start_wine(wine_env(prefix, DEMO / "started.log"))
        for run in (1, 2):
            print(f"\n-- run {run}")
            for name, product, archive, stop, *_ in UPDATERS:
                folder = DEMO / name
                log = folder / "started.log"
                log.unlink(missing_ok=True)
                shot = DEMO / f"{name}.png"
                shot = None if shot.exists() else shot
                code, boxes = run_updater(name, folder, wine_env(prefix, log), shot)
                new = (folder / product).exists() and (folder / product).read_bytes().endswith(b"demo build 2\0")
                lines = [f"{name}: exit code {code}"]
                if run == 1:
                    lines.append(f"{product} is {'the new build' if new else 'NOT the new build'}, dated "
                                 + time.strftime("%Y-%m-%d %H:%M", time.localtime((folder / product).stat().st_mtime)))
                if log.exists():
                    for entry in log.read_text().splitlines():
                        started = json.loads(entry)
                        lines.append(f"started {started.get('module', '?')} (show command {started.get('show', '?')})")
                lines += [f"box {b}" for b in boxes]
                if stop:
                    stop_file = folder / stop
                    lines.append(f"stop file {stop}: "
                                 + (repr(stop_file.read_bytes()) if stop_file.exists() else "missing"))
                print("\n   ".join(lines))
        # The second run ends with a box that waits for its click, so every
        # updater has had a drawn window to picture.
        shots = [DEMO / f"{name}.png" for name, *_ in UPDATERS]
        undrawn = [shot.name for shot in shots if not shot.exists() or colours(shot) < 2]
        if undrawn:
            sys.exit(f"demo: no picture of a drawn window in {', '.join(undrawn)}")
        print(f"\nscreenshots of the windows in {DEMO}: {', '.join(shot.name for shot in shots)}")
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(10)


if __name__ == "__main__":
    main()

"""The harness proves itself on boxdemo.exe, a tiny updater-like program, and
on the helper programs, so that a failing end-to-end case points at the
updaters and not at the tools that watch them."""

import io
import json
import os
import subprocess
import time
import zipfile
from datetime import datetime

import pytest

from conftest import (HELPERS, PRODUCT_LOG, SERVER_PORT, Holder, ToolError, missing, poll, read_query_log,
                      win_path)
from odbc_client import Connection
from updaters import build_tag, dos_age, file_age, make_zip, product_build


@pytest.fixture
def boxdemo():
    path = HELPERS / "boxdemo.exe"
    if not path.exists():
        missing("boxdemo.exe (not built)")
    return path


@pytest.mark.parametrize("args, icon", [(["Çıx: ə ı ğ ü \"q\" \\"], False), (["--error", "Q: Field 'X' not found."], True)])
def test_box_is_read_clicked_and_the_program_ends(run_updater, boxdemo, args, icon):
    run = run_updater(boxdemo, args=args)
    box = run.wait_box()
    assert box["caption"] == "Boxdemo"
    assert box["text"] == args[-1]
    assert [b["text"] for b in box["buttons"]] == ["OK"]
    assert box["icon"] is icon
    form = run.main_form("Form1")
    assert not form["enabled"]  # the box is modal
    run.click(box, "OK")
    assert run.wait() == 0
    assert run.boxes() == []


def test_window_geometry_and_close(run_updater, boxdemo):
    run = run_updater(boxdemo, args=["x"])
    form = run.main_form("Form1")
    assert form["rect"] == [100, 100, 400, 220]
    assert form["client"] == [300, 120]
    assert form["style"] & 0x80000000  # WS_POPUP
    assert not form["topmost"]
    box = run.wait_box()
    run.close(box)  # WM_CLOSE ends a message box like its OK button
    assert run.wait() == 0


def test_click_on_a_missing_button_fails(run_updater, boxdemo, wine):
    run = run_updater(boxdemo, args=["x"])
    box = run.wait_box()
    with pytest.raises(ToolError, match="no such button"):
        run.click(box, "Cancel")
    run.click(box, "OK")
    assert run.wait() == 0


def test_wait_box_fails_early_when_the_program_ends(run_updater, boxdemo, wine):
    run = run_updater(HELPERS / "fakeproduct.exe")
    with pytest.raises(AssertionError, match="ended with exit code 0 without showing a box"):
        run.wait_box(timeout=20)


@pytest.mark.parametrize("holder_share, tester_args, opens", [
    ("read", ["--write", "--share", "readwrite"], False),      # a running product: the lock test fails
    ("readwrite", ["--write", "--share", "readwrite"], True),  # sharing writes: it passes
    ("none", ["--share", "readwrite"], False),                 # nobody else at all
])
def test_holdfile_share_modes(wine, workdir, hold, holder_share, tester_args, opens):
    target = workdir / "morvel2.exe"
    target.write_bytes(b"MZ")
    hold(target, holder_share)
    tester = subprocess.run(wine.argv("wine", [str(HELPERS / "holdfile.exe"), win_path(target), *tester_args]),
                            env=wine.env(), input=b"\n", capture_output=True, timeout=30)
    assert (tester.returncode == 0) is opens, tester.stderr
    if not opens:
        assert b"error 32" in tester.stderr  # ERROR_SHARING_VIOLATION


def test_fakeproduct_records_how_it_was_started(wine, workdir, case_dir, helpers, product):
    exe = workdir / "lumtaver.exe"
    exe.write_bytes(product("new"))
    log = case_dir / PRODUCT_LOG
    # start.exe goes through ShellExecuteEx, as the updaters do.
    subprocess.run(wine.argv("wine", ["start", "/wait", "/max", win_path(exe), "a b"]),
                   env=wine.env({"FAKEPRODUCT_LOG": win_path(log)}), cwd=workdir, timeout=30, check=True)
    entry = json.loads(log.read_text(encoding="utf-8"))
    assert entry["module"].lower() == win_path(exe).lower()
    assert entry["show"] == 3
    assert entry["cmdline"].endswith('"a b"')
    assert build_tag(exe.read_bytes()) == "new"


def test_staying_fakeproduct_holds_its_executable(wine, workdir, case_dir, helpers, product):
    exe = workdir / "Corvik.exe"
    exe.write_bytes(product("old"))
    (workdir / "Corvik.exe.stay").touch()
    log = case_dir / PRODUCT_LOG
    proc = wine.popen([exe], cwd=workdir, extra_env={"FAKEPRODUCT_LOG": win_path(log)})
    try:
        poll(lambda: log.exists() and log.read_text(), 20, what="the product's log line")
        assert json.loads(log.read_text())["stay"] is True
        # Running, it is not taken for a process left suspended, and reading
        # the counts (suspend, then resume) leaves every thread as it was.
        for _ in range(2):
            listed = wine.tool("threads", "--under", win_path(exe))
            assert [p["image"].lower() for p in listed] == [win_path(exe).lower()], listed
            assert listed[0]["suspend_counts"] and not any(listed[0]["suspend_counts"]), listed
        Holder(wine, exe, "readwrite").release()  # reading beside it is allowed
        with pytest.raises(AssertionError, match="error 32"):
            Holder(wine, exe, "readwrite", write=True)  # the updaters' read-write open is not
    finally:
        wine.kill_under(win_path(exe))
        proc.wait(10)


def test_fileage_agrees_with_the_host(wine, workdir):
    f = workdir / "f.bin"
    f.write_bytes(b"x")
    when = datetime(2024, 3, 14, 9, 26, 52)
    os.utime(f, (time.mktime(when.timetuple()),) * 2)
    # By hand: date (2024-1980)<<9 | 3<<5 | 14 = 0x586E, time 9<<11 | 26<<5 | 52/2 = 0x4B5A.
    assert wine.tool("fileage", win_path(f))["age"] == dos_age(when) == file_age(f) == 0x586E4B5A


def test_zip_and_builds(helpers):
    data = make_zip({"a/morvel2.exe": b"1", "MORVEL2.EXE": b"2"})
    assert [i.filename for i in zipfile.ZipFile(io.BytesIO(data)).infolist()] == ["a/morvel2.exe", "MORVEL2.EXE"]
    assert build_tag(product_build(helpers.fakeproduct, "x1")) == "x1"


@pytest.mark.parametrize("user", ["wine", "wine_unprivileged"])
def test_the_stand_ins_log_is_read_for_the_tests_own_programs(road, password, request, user):
    # A client that is not the test's program, as another test run or the
    # demo would be on this port; then the program, as root or as updtest.
    u = road.prepare("morvel2yenile")
    (road.workdir / u.exe).chmod(0o666)  # writable for updtest too
    stray = "select morvel2fileage from blobs"
    with Connection(f"DRIVER={{SQL Server}};SERVER=127.0.0.1,{SERVER_PORT};DATABASE=RS;UID=daimi;"
                    f"PWD={password};") as other:
        other.query(stray)
    run = road.run_updater(u.name, wine_=request.getfixturevalue(user))
    assert run.wait() == 0
    assert road.exe_tag(u) == "new"
    assert [(pid, q) for pid, _, q in read_query_log(road.stand_in.log)] == [
        (os.getpid(), stray), (run.proc.pid, u.first_statement), (run.proc.pid, u.second_statement)]
    assert road.stand_in.selects() == [u.first_statement, u.second_statement]

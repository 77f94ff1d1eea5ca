"""QZYenile's retry form end to end: while Torvane.exe is in use, the form
asks the user to close it and try again, as often as the user presses Ok;
"Çıx" or the close box leaves the program idle. Every case waits for the
3-second stop-file pause."""

import pytest

from conftest import win_path
from updaters import ALREADY_INSTALLED, RETRY_LABEL, STOP_FILE_BYTES, STORED_AGE, UPDATERS, Stored, set_age
from road_checks import refused_with, started_as_installed

pytestmark = pytest.mark.slow

QZ = UPDATERS["QZYenile"]


def retry_form(run):
    return run.wait_window(lambda w: w["class"] == "TForm2", what="the retry form")


def main_form(run):
    [form] = [w for w in run.windows() if w["class"] == "TForm1"]
    return form


def press_ok_while_in_use(run, road, times=2):
    """Ok with the product still in use brings the form back each time, and
    the update goes no further. The program handles a click later, so before
    each Ok the form is moved off its place: only a new showing, placed over
    the main form again, is taken as the form coming back."""
    form = retry_form(run)
    for _ in range(times):
        placed = form["rect"]
        moved = run.wine.tool("move", "--hwnd", form["hwnd"], "--x", placed[0] + 40, "--y", placed[1] + 40)
        assert moved["rect"] != placed
        run.click(form, "Ok")
        form = run.wait_window(lambda w: w["class"] == "TForm2" and w["rect"] == placed,
                               what="the retry form shown again")
    assert run.boxes() == []
    assert road.stand_in.queries() == []
    return form


def test_retry_form_while_the_product_is_held(road, workdir, hold):
    road.prepare(QZ.name)
    holder = hold(workdir / QZ.exe, "read")
    run = road.run(QZ.name)
    form = retry_form(run)
    assert form["caption"] == ""
    assert form["topmost"]
    labels = [c["text"] for c in form["children"] if c["class"].lower() == "static"]
    assert labels == [RETRY_LABEL]
    assert [c["text"] for c in form["children"] if c["class"].lower() == "button"] == ["Ok", "Çıx"]
    main = main_form(run)
    assert not main["topmost"] and not main["enabled"]  # lowered, and modal under the form

    press_ok_while_in_use(run, road)
    holder.release()
    run.click(retry_form(run), "Ok")
    assert run.wait() == 0
    assert road.exe_tag(QZ) == "new"
    road.left(QZ, QZ.exe, QZ.archive)
    started_as_installed(run, QZ, win_path(workdir))


def test_main_form_is_topmost_again_after_ok(road, workdir, hold):
    road.prepare(QZ.name)
    set_age(workdir / QZ.exe, STORED_AGE)  # so that the road stops at a box after the retry
    holder = hold(workdir / QZ.exe, "read")
    run = road.run(QZ.name)
    form = retry_form(run)
    holder.release()
    run.click(form, "Ok")
    box = run.wait_box()
    assert box["text"] == ALREADY_INSTALLED
    main = main_form(run)
    assert main["topmost"]
    assert sorted(w["class"] for w in run.windows()) == ["#32770", "TForm1"]  # the retry form is hidden
    run.click(box)
    assert run.wait() == 0


def test_ok_after_the_executable_was_removed(road, workdir, hold):
    # The test after Ok finds no file, and a missing product is installed even
    # for a stored file age of 0 (a lock test of the missing file would fail
    # and bring the form back).
    road.prepare(QZ.name, Stored(age=0, archive=road.archive(QZ)))
    hold(workdir / QZ.exe, "read")
    run = road.run(QZ.name)
    form = retry_form(run)
    (workdir / QZ.exe).unlink()
    run.click(form, "Ok")
    assert run.wait() == 0
    assert road.exe_tag(QZ) == "new"
    road.left(QZ, QZ.exe, QZ.archive)
    started_as_installed(run, QZ, win_path(workdir))


@pytest.mark.parametrize("give_up", ["Çıx", "close box"], ids=["cix-button", "close-box"])
def test_giving_up_leaves_the_program_idle(road, workdir, hold, give_up):
    road.prepare(QZ.name)
    hold(workdir / QZ.exe, "read")
    run = road.run(QZ.name)
    form = retry_form(run)
    if give_up == "close box":
        run.close(form)
    else:
        run.click(form, give_up)
    assert run.still_running_after(1.5)
    assert run.boxes() == []
    assert [w["class"] for w in run.windows()] == ["TForm1"]
    main = main_form(run)
    assert main["visible"] and main["enabled"] and not main["topmost"]
    road.left(QZ, QZ.exe)
    assert road.exe_tag(QZ) == "old"
    assert road.stand_in.queries() == []
    run.close(main)
    assert run.wait() == 0


def test_read_only_product_brings_the_form_back_after_every_ok(road, workdir, wine_unprivileged, run_updater):
    road.prepare(QZ.name)
    (workdir / QZ.exe).chmod(0o444)
    run = run_updater(QZ.name, wine_=wine_unprivileged)
    form = press_ok_while_in_use(run, road, times=3)
    run.click(form, "Çıx")
    assert run.still_running_after(1.0)
    run.close(main_form(run))
    assert run.wait() == 0
    assert road.exe_tag(QZ) == "old"
    assert (workdir / QZ.stop_file).read_bytes() == STOP_FILE_BYTES

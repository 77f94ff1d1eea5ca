"""The update road of the real updaters under Wine, against the stand-in
server: what each one shows, leaves on disk, asks the server and starts, and
how it ends. QZYenile's retry form has its own file (test_retry_form.py).

Three updaters (QZYenile, BrandelYenile, CorvikYenile) write a stop file and
wait 3 s, so most cases use morvel2yenile and LumtaverYenile, and the others
where the case is about them (marked slow)."""

import contextlib
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import SERVER_PORT, find_program, listing, poll, port_is_free, win_path
from road_checks import buttons, error_then_idle, refused_with, started_as_installed
from updaters import ALREADY_INSTALLED, MISSING, STORED_AGE, UPDATERS, Stored, build_tag, file_age, make_zip, set_age
from wire_watch import WireWatch

ALL = list(UPDATERS)
MESSAGE_AND_END = [n for n in ALL if UPDATERS[n].locked_message]


def case(name, *values, id):
    """A table row for updater `name`; rows of the updaters that wait 3 s are slow."""
    marks = [pytest.mark.slow] if UPDATERS[name].stop_file else []
    return pytest.param(name, *values, id=f"{name}-{id}", marks=marks)


# --- successful updates -------------------------------------------------------------------

@pytest.mark.parametrize("name", [case(n, id="update") for n in ALL])
def test_successful_update(road, workdir, name):
    u = road.prepare(name)
    run = road.run(name)
    assert run.wait() == 0
    assert road.exe_tag(u) == "new"
    assert file_age(workdir / u.exe) == STORED_AGE
    assert run.wine.tool("fileage", win_path(workdir / u.exe))["age"] == STORED_AGE
    road.left(u, u.exe, u.archive)
    assert (workdir / u.archive).read_bytes() == road.archive(u)
    started_as_installed(run, u, win_path(workdir))
    assert road.stand_in.selects() == [u.first_statement, u.second_statement]


@pytest.mark.parametrize("name, version", [
    case("morvel2yenile", "1", id="text-1"),
    case("LumtaverYenile", 1.0, id="float-1.0"),
    case("CorvikYenile", "2", id="text-2"),
])
def test_versions_that_pass_as_numbers(road, workdir, name, version):
    u = road.prepare(name, Stored(version=version, archive=road.archive(UPDATERS[name])))
    run = road.run(name)
    assert run.wait() == 0
    assert road.exe_tag(u) == "new"
    started_as_installed(run, u, win_path(workdir))


# No product at all is never the stored build: a stored age of 0, or NULL
# (read as 0), must not pass for the age of a missing file.
@pytest.mark.parametrize("name, age", [
    case("LumtaverYenile", STORED_AGE, id="stored-age"),
    case("morvel2yenile", 0, id="stored-age-0"),
    case("LumtaverYenile", None, id="null-age"),
])
def test_missing_product_is_installed(road, workdir, name, age):
    u = road.prepare(name, Stored(version=1, age=age, archive=road.archive(UPDATERS[name])), old=None)
    run = road.run(u.name)
    assert run.wait() == 0
    assert road.exe_tag(u) == "new"
    road.left(u, u.exe, u.archive)
    started_as_installed(run, u, win_path(workdir))


def test_member_in_a_folder_and_at_the_root_are_both_extracted(road, workdir, product):
    u = UPDATERS["morvel2yenile"]
    members = {f"old/{u.exe}": product("in-folder"), u.exe: product("new")}
    road.prepare(u.name, Stored(archive=make_zip(members)))
    run = road.run(u.name)
    assert run.wait() == 0
    road.left(u, u.exe, u.archive, f"old/{u.exe}")
    assert road.exe_tag(u) == "new"
    assert build_tag((workdir / "old" / u.exe).read_bytes()) == "in-folder"
    started_as_installed(run, u, win_path(workdir))


# A replaced executable keeps its name; a new one takes the member's stored
# name. Wine finds either without regard to case, so it is dated and started.
@pytest.mark.parametrize("old, name_on_disk", [("old", "morvel2.exe"), (None, "MORVEL2.EXE")],
                         ids=["replacing", "fresh"])
def test_member_name_in_other_letter_case(road, workdir, product, old, name_on_disk):
    u = UPDATERS["morvel2yenile"]
    road.prepare(u.name, Stored(archive=make_zip({"MORVEL2.EXE": product("new")})), old=old)
    run = road.run(u.name)
    assert run.wait() == 0
    [exe] = [p for p in workdir.iterdir() if p.name.lower() == u.exe]
    assert exe.name == name_on_disk
    assert build_tag(exe.read_bytes()) == "new"
    assert file_age(exe) == STORED_AGE
    started_as_installed(run, u, win_path(workdir))


def test_second_run_after_an_update_finds_it_installed(road, workdir):
    u = road.prepare("morvel2yenile")
    assert road.run(u.name).wait() == 0
    assert road.exe_tag(u) == "new"
    first_run_queries = len(road.stand_in.selects())
    refused_with(road.run(u.name), u, ALREADY_INSTALLED)
    assert road.stand_in.selects()[first_run_queries:] == [u.first_statement]


def test_drive_root_as_current_directory(road, workdir, drive_root):
    u = road.prepare("morvel2yenile")
    run = road.run(u.name)
    assert run.wait() == 0
    assert road.exe_tag(u) == "new"
    started = started_as_installed(run, u, drive_root)
    assert started["module"] == "R:\\" + u.exe  # no second backslash


# --- the end of a run: the session with the server is ended, not dropped ---------------------

@pytest.fixture
def wire(road, request):
    """wire() starts the stand-in on a port of its own behind a WireWatch on
    the deployment port (write the table first) and returns the watch."""
    def start():
        road.stand_in.start(port=0)
        watch = WireWatch(SERVER_PORT, road.stand_in.port)
        request.addfinalizer(watch.close)
        return watch
    return start


@pytest.mark.parametrize("name, stored, statements", [
    case("morvel2yenile", None, 2, id="updated"),
    case("LumtaverYenile", Stored(version=2), 1, id="version-refused"),
])
def test_a_planned_end_releases_the_statement_and_closes_the_connection(road, wire, programs, name, stored,
                                                                        statements):
    u = road.prepare(name, stored, server=False)
    watch = wire()
    run = road.run(name)
    if stored:
        refused_with(run, u, u.version_message)
    else:
        assert run.wait() == 0
    connections = poll(lambda: [c for c in watch.of(programs) if c.end], what="the end of the connection")
    assert len(watch.of(programs)) == 1
    # Each statement's result, left open by the road, is cancelled when its
    # query is closed or freed; the last one only when the program frees its
    # components on the way out.
    assert connections[0].messages == ["prelogin", "login", *["batch", "attention"] * statements]
    assert connections[0].end == "closed"


# --- refusals: a message, exit code 0 -----------------------------------------------------

def _age_equal(road, u):
    set_age(road.workdir / u.exe, STORED_AGE)


def _stale_stop_file(road, u):
    _age_equal(road, u)
    (road.workdir / u.stop_file).write_bytes(b"an older and much longer stop file\r\n" * 20)


REFUSALS = [
    # name, stored (None: the default row), rows, prepare, message; the old build is there
    *[case(n, None, 1, _age_equal, ALREADY_INSTALLED, id="equal-ages") for n in MESSAGE_AND_END],
    case("CorvikYenile", None, 1, _stale_stop_file, ALREADY_INSTALLED, id="stop-file-rewritten"),
    case("morvel2yenile", Stored(version=None), 1, None, "version", id="null-version"),
    case("CorvikYenile", Stored(version=None), 1, None, "version", id="null-version"),
    case("morvel2yenile", Stored(version=2), 1, None, "version", id="version-2"),
    case("LumtaverYenile", Stored(version=2), 1, None, "version", id="version-2"),
    case("CorvikYenile", Stored(version=1), 1, None, "version", id="version-1"),
    case("LumtaverYenile", None, 0, None, "version", id="empty-table"),
]


@pytest.mark.parametrize("name, stored, rows, prepare, message", REFUSALS)
def test_refusal_writes_nothing_but_the_stop_file(road, workdir, name, stored, rows, prepare, message):
    u = road.prepare(name, stored, rows=rows, server=False)
    if prepare:
        prepare(road, u)
    road.stand_in.start()
    refused_with(road.run(name), u, u.version_message if message == "version" else message)
    road.left(u, u.exe)
    assert road.exe_tag(u) == "old"
    assert road.stand_in.selects() == [u.first_statement]
    assert road.started_nothing()


def test_application_title_follows_the_file_name(road, case_dir):
    u = road.prepare("morvel2yenile", Stored(version=None))
    renamed = case_dir / "bin" / "My.Updater.exe"
    renamed.parent.mkdir()
    shutil.copy(find_program(u.name), renamed)
    refused_with(road.run(renamed), u, u.version_message, caption="My")


# --- a product in use ---------------------------------------------------------------------------

def _hold_with_holdfile(road, u, hold, wine):
    hold(road.workdir / u.exe, "read")


def _hold_with_running_product(road, u, hold, wine):
    exe = road.workdir / u.exe
    (road.workdir / (u.exe + ".stay")).touch()
    log = road.workdir.parent / "running.jsonl"
    wine.popen([exe], cwd=road.workdir, extra_env={"FAKEPRODUCT_LOG": win_path(log)},
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    poll(lambda: log.exists() and log.read_text(), 20, what="the running product")


@pytest.mark.parametrize("name, holder", [
    case("morvel2yenile", _hold_with_holdfile, id="held"),
    case("LumtaverYenile", _hold_with_running_product, id="running"),
    case("BrandelYenile", _hold_with_holdfile, id="held"),
])
def test_product_in_use(road, workdir, hold, wine, name, holder):
    u = road.prepare(name)
    holder(road, u, hold, wine)
    refused_with(road.run(name), u, u.locked_message)
    assert road.exe_tag(u) == "old"
    assert road.stand_in.queries() == []  # not even a login
    files = set(listing(workdir)) - {u.exe + ".stay"}
    assert files == {u.exe, *([u.stop_file] if u.stop_file else [])}
    assert road.started_nothing()


def test_read_only_product_is_in_use(road, workdir, wine_unprivileged, run_updater):
    u = road.prepare("morvel2yenile")
    (workdir / u.exe).chmod(0o444)
    run = run_updater(u.name, wine_=wine_unprivileged)
    refused_with(run, u, u.locked_message)
    assert road.exe_tag(u) == "old"
    assert road.stand_in.queries() == []


# --- a scanner holding the product at the move ------------------------------------------------
# A virus scanner or indexer opens a file for reading and shares reading and
# writing but not deletion: the lock test passes, and the move of the new
# build over the old one fails for as long as the scanner holds the old build.

def _wait_for_new_build(workdir):
    """Until the new build lies beside the old one: the move follows at once."""
    poll(lambda: any(workdir.glob("~zf*.tmp")), interval=0.02, what="the new build beside the old one")


@pytest.mark.parametrize("name", [case("morvel2yenile", id="scanned"), case("LumtaverYenile", id="scanned")])
def test_scanner_that_lets_go_within_moments_only_delays_the_update(road, workdir, hold, name):
    u = road.prepare(name)
    scanner = hold(workdir / u.exe, "readwrite")
    run = road.run(name)
    _wait_for_new_build(workdir)
    time.sleep(0.5)  # the scanner's look at the file, well within the updater's patience
    scanner.release()
    assert run.wait() == 0
    assert road.exe_tag(u) == "new"
    road.left(u, u.exe, u.archive)
    started_as_installed(run, u, win_path(workdir))


def test_scanner_that_keeps_the_product_is_told_with_the_delete_failure(road, workdir, hold):
    u = road.prepare("morvel2yenile")
    hold(workdir / u.exe, "readwrite")
    refused_with(road.run(u.name), u, f"{win_path(workdir)}\\{u.exe} faylı silinmir")
    assert road.exe_tag(u) == "old"
    road.left(u, u.exe, u.archive)
    assert road.started_nothing()


# --- errors: an error box, then the program idles ---------------------------------------------------

def test_version_text_that_is_no_number(road):
    u = road.prepare("morvel2yenile", Stored(version="bir"))
    text = error_then_idle(road.run(u.name), u)
    # No "." is added: the error box adds one only after a character above ".".
    assert text == "Could not convert variant of type (UnicodeString) into type (Double)"
    road.left(u, u.exe)
    assert road.exe_tag(u) == "old"


# A statement that names a column the table lacks is refused by the server
# itself, so the error box carries the server's message (the updater's own
# "Field not found" needs a result without the column, which no statement of
# the updaters can get from SQL Server).
@pytest.mark.parametrize("name, missing, queries", [
    case("morvel2yenile", "version", 1, id="version"),
    case("LumtaverYenile", "age", 1, id="age"),
    case("BrandelYenile", "archive", 2, id="archive"),
])
def test_missing_column(road, name, missing, queries):
    u = UPDATERS[name]
    stored = Stored(version=1, archive=road.archive(u))
    setattr(stored, missing, MISSING)
    road.prepare(name, stored)
    column = {"version": u.version_column, "age": u.age_column, "archive": u.archive_column}[missing]
    assert error_then_idle(road.run(name), u).endswith(f"Invalid column name '{column}'.")
    road.left(u, u.exe)
    assert road.exe_tag(u) == "old"
    assert road.stand_in.selects() == [u.first_statement, u.second_statement][:queries]


def test_wrong_password(road, stand_in, password):
    stand_in.password = "Xy" + password[::-1]
    u = road.prepare("morvel2yenile")
    text = error_then_idle(road.run(u.name), u)
    assert "Login failed for user 'daimi'" in text
    assert password not in text and stand_in.password not in text
    road.left(u, u.exe)
    assert stand_in.selects() == []


@pytest.mark.parametrize("name", [case("LumtaverYenile", id="down"), case("BrandelYenile", id="down")])
def test_server_down(road, password, name):
    assert port_is_free(), "something else listens on the deployment port"
    u = road.prepare(name, server=False)
    text = error_then_idle(road.run(name), u)
    assert "Unable to connect" in text and password not in text
    road.left(u, u.exe)
    assert road.exe_tag(u) == "old"


LOGIN_TIMEOUT = 15  # seconds: the layer's login timeout


@pytest.fixture
def silent_server():
    """A listener on the deployment port that takes every connection and
    never answers; the connections it has taken."""
    assert port_is_free(), "something else listens on the deployment port"
    taken = []
    with socket.create_server(("127.0.0.1", SERVER_PORT)) as listener:
        def accept():
            with contextlib.suppress(OSError):
                while True:
                    taken.append(listener.accept()[0])
        threading.Thread(target=accept, daemon=True).start()
        yield taken
        listener.shutdown(socket.SHUT_RDWR)
    for connection in taken:
        connection.close()


@pytest.mark.slow
def test_server_that_never_answers(road, silent_server):
    u = road.prepare("morvel2yenile", server=False)
    run = road.run(u.name)
    started = time.monotonic()
    box = run.wait_box(timeout=LOGIN_TIMEOUT + 10)
    waited = time.monotonic() - started
    assert silent_server, "the updater never reached the listener"
    assert waited > LOGIN_TIMEOUT - 1, f"gave up after {waited:.1f} s, before its login timeout"
    assert "Timeout expired" in box["text"]
    assert error_then_idle(run, u) == box["text"]
    road.left(u, u.exe)
    assert road.exe_tag(u) == "old"


@pytest.mark.parametrize("name", [case("morvel2yenile", id="null"), case("CorvikYenile", id="null")])
def test_null_archive_leaves_the_product_alone(road, workdir, name):
    u = road.prepare(name, Stored(version=UPDATERS[name].version, archive=None))
    text = error_then_idle(road.run(name), u)
    assert "no ZIP data" in text and u.archive in text
    road.left(u, u.exe, u.archive)
    assert (workdir / u.archive).read_bytes() == b""
    assert road.exe_tag(u) == "old"


def test_member_only_in_a_folder_installs_nothing(road, workdir, product):
    u = UPDATERS["LumtaverYenile"]
    archive = make_zip({f"bin/{u.exe}": product("new")})
    road.prepare(u.name, Stored(archive=archive))
    text = error_then_idle(road.run(u.name), u)
    assert text == f"{win_path(workdir)}\\{u.archive} arxivində {u.exe} faylı yoxdur."
    road.left(u, u.exe, u.archive)
    assert road.exe_tag(u) == "old"


# --- the main form ---------------------------------------------------------------------------------

WS_POPUP, WS_CAPTION = 0x80000000, 0x00C00000
SCREEN = (1280, 1024)


@pytest.mark.parametrize("name", [case(n, id="form") for n in ALL])
def test_main_form_while_a_message_shows(road, name):
    """An empty table gives the version message; meanwhile the main form is
    on screen: frameless, centred, of its design size, with its caption,
    topmost only in QZYenile."""
    u = road.prepare(name, rows=0)
    run = road.run(name)
    box = run.wait_box()
    assert box["text"] == u.version_message
    [form] = [w for w in run.windows() if w["class"] != "#32770"]
    assert form["caption"] == u.caption
    assert form["style"] & WS_POPUP and not form["style"] & WS_CAPTION
    assert form["topmost"] is u.topmost
    # As high as designed; at least as wide, wider where this system's font
    # draws "Yüklənir" wider than the stored label width (Wine's does).
    width, height = form["client"]
    assert height == u.client[1] and width >= u.client[0]
    left, top, right, bottom = form["rect"]
    assert (left, top) == ((SCREEN[0] - (right - left)) // 2, (SCREEN[1] - (bottom - top)) // 2)
    run.click(box)
    assert run.wait() == 0


# --- a member that fails its check ---------------------------------------------------------------

def with_bad_crc(archive: bytes) -> bytes:
    """The archive with the first member's stored CRC-32 (local header and
    central directory) changed, so its data no longer pass the check."""
    data = bytearray(archive)
    for signature, offset in ((b"PK\x03\x04", 14), (b"PK\x01\x02", 16)):
        at = data.find(signature) + offset
        data[at] ^= 0xFF
    return bytes(data)


@pytest.mark.parametrize("answers", [["Ignore"], ["Retry", "Ignore"]], ids=["ignore", "retry-then-ignore"])
def test_member_failing_its_check_asks_and_leaves_the_old_build(road, workdir, product, answers):
    """The archiver asks Abort/Retry/Ignore; Retry checks the member again (and
    fails again), Ignore goes on; the road then reports that the product was
    not installed, and the old build stays with no temporary file beside it."""
    u = UPDATERS["morvel2yenile"]
    road.prepare(u.name, Stored(archive=with_bad_crc(make_zip({u.exe: product("new")}))))
    run = road.run(u.name)
    previous = None
    for answer in answers:
        box = poll(lambda: [b for b in run.boxes() if b["hwnd"] != previous], what="the archiver's box")[0]
        assert box["caption"] == u.title
        assert box["text"].endswith(". File processing error, possibly disk is full")
        assert [b.replace("&", "") for b in buttons(box)] == ["Abort", "Retry", "Ignore"]
        run.click(box, next(b for b in buttons(box) if b.replace("&", "") == answer))
        previous = box["hwnd"]
    text = error_then_idle(run, u)
    assert text == f"{win_path(workdir)}\\{u.exe} faylı yenilənmədi."
    road.left(u, u.exe, u.archive)
    assert road.exe_tag(u) == "old"
    assert road.started_nothing()

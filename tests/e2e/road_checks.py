"""Checks shared by the end-to-end cases: a case's folder, table and server
(Road), and what a run of an updater is expected to show and leave."""

from conftest import PRODUCT_LOG, listing
from updaters import OLD_AGE, STOP_FILE_BYTES, UPDATERS, Stored, build_tag, make_zip, set_age


class Road:
    """One case's working folder, table and server, and checks on what a run
    left behind."""

    def __init__(self, workdir, blobs, stand_in, run_updater, product):
        self.workdir, self.blobs, self.stand_in = workdir, blobs, stand_in
        self.run_updater, self.product = run_updater, product

    def archive(self, u, members=None):
        return make_zip(members if members is not None else {u.exe: self.product("new")})

    def prepare(self, name, stored=None, old="old", rows=1, server=True):
        """The old build in the folder (unless old is None), the table with
        `stored` (default: version 1 or the updater's own, STORED_AGE and an
        archive of the new build) and the server. Returns the Updater."""
        u = UPDATERS[name]
        if old is not None:
            exe = self.workdir / u.exe
            exe.write_bytes(self.product(old))
            set_age(exe, OLD_AGE)
        if stored is None:
            stored = Stored(version=u.version, archive=self.archive(u))
        self.blobs.write({name: stored}, rows)
        if server:
            self.stand_in.start()
        return u

    def run(self, program, cwd=None):
        return self.run_updater(program, cwd=cwd)

    def exe_tag(self, u, folder=None):
        path = (folder or self.workdir) / u.exe
        return build_tag(path.read_bytes()) if path.exists() else None

    def started_nothing(self):
        """No product was started through the shell in this case."""
        return not (self.workdir.parent / PRODUCT_LOG).exists()

    def left(self, u, *names):
        """The folder holds exactly these files and the updater's stop file,
        which holds exactly "Memo1" CR LF."""
        stop = [u.stop_file] if u.stop_file else []
        assert listing(self.workdir) == sorted([*names, *stop])
        if u.stop_file:
            assert (self.workdir / u.stop_file).read_bytes() == STOP_FILE_BYTES


def buttons(box):
    return [b["text"] for b in box["buttons"]]


def refused_with(run, u, text, caption=None):
    """A one-button message box without icon, captioned with the application
    title; OK ends the process with exit code 0."""
    box = run.wait_box()
    assert (box["caption"], box["text"], buttons(box), box["icon"]) == (caption or u.title, text, ["OK"], False)
    run.click(box)
    assert run.wait() == 0
    return box


def error_then_idle(run, u):
    """An error box (error icon, OK, the application title); afterwards the
    program stays idle with its main form until that is closed, which ends it
    with exit code 0. Returns the box's text."""
    box = run.wait_box()
    assert (box["caption"], buttons(box), box["icon"]) == (u.title, ["OK"], True)
    run.click(box)
    assert run.still_running_after(1.0)
    assert run.boxes() == []
    form = run.main_form(u.caption)
    run.close(form)
    assert run.wait() == 0
    return box["text"]


def started_as_installed(run, u, folder_win):
    """The product was started once, through the shell, by its full path with
    no parameters and no directory (so in the updater's current directory),
    with the updater's show command."""
    [started] = run.started_products(expect=1)
    path = folder_win.rstrip("\\") + "\\" + u.exe
    assert started["module"].lower() == path.lower()
    assert started["cmdline"].strip().lower() == f'"{path}"'.lower()
    assert started["cwd"].lower() == folder_win.lower()
    assert started["show"] == u.show
    return started

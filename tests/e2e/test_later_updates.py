"""An archive must never leave the product so that a later update cannot
write it: a folder entry named like the product makes no folder in its place,
and a product member stored read-only is installed writable (the lock test of
every later run opens the product for writing). Each case installs from the
archive and then updates again with a newer build."""

import stat
from datetime import datetime

import pytest

from conftest import win_path
from road_checks import started_as_installed
from updaters import STORED_AGE, UPDATERS, Stored, build_tag, dos_age, file_age, make_zip

U = UPDATERS["morvel2yenile"]
NEWER_AGE = dos_age(datetime(2024, 9, 30, 17, 45, 10))


def updates_again(road, start):
    """A second run, with a newer build stored, installs that build."""
    road.blobs.write({U.name: Stored(age=NEWER_AGE, archive=make_zip({U.exe: road.product("newer")}))})
    assert start().wait() == 0
    assert road.exe_tag(U) == "newer"
    assert file_age(road.workdir / U.exe) == NEWER_AGE


@pytest.mark.parametrize("old", [None, "old"], ids=["first-installation", "update"])
@pytest.mark.parametrize("folder_first", [True, False], ids=["folder-entry-first", "folder-entry-last"])
def test_folder_entry_named_like_the_product(road, workdir, product, old, folder_first):
    members = [(f"{U.exe}/", b""), (U.exe, product("new"))]
    if not folder_first:
        members.reverse()
    road.prepare(U.name, Stored(archive=make_zip(dict(members))), old=old)
    run = road.run(U.name)
    assert run.wait() == 0
    assert (workdir / U.exe).is_file()
    assert road.exe_tag(U) == "new"
    assert sorted(p.name for p in workdir.iterdir()) == sorted([U.exe, U.archive])
    started_as_installed(run, U, win_path(workdir))
    updates_again(road, lambda: road.run(U.name))


# Read-only is real only for the unprivileged user: as root, Wine opens a
# read-only file for writing all the same.
@pytest.mark.parametrize("attributes", [(0, 0x21), (3, 0o100444 << 16)], ids=["dos-read-only", "unix-r--r--r--"])
def test_read_only_product_member_is_installed_writable(road, workdir, product, wine_unprivileged, run_updater,
                                                        attributes):
    nested = f"old/{U.exe}"
    archive = make_zip({U.exe: product("new"), nested: product("nested")}, {U.exe: attributes, nested: attributes})
    road.prepare(U.name, Stored(archive=archive))
    (workdir / U.exe).chmod(0o666)  # the old build, writable for the unprivileged user
    run = run_updater(U.name, wine_=wine_unprivileged)
    assert run.wait() == 0
    assert road.exe_tag(U) == "new"
    assert file_age(workdir / U.exe) == STORED_AGE  # re-dating needs a writable file
    assert (workdir / U.exe).stat().st_mode & stat.S_IWUSR
    assert build_tag((workdir / nested).read_bytes()) == "nested"
    assert not (workdir / nested).stat().st_mode & stat.S_IWUSR  # other members keep their attributes
    started_as_installed(run, U, win_path(workdir))
    updates_again(road, lambda: run_updater(U.name, wine_=wine_unprivileged))

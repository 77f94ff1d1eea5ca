"""What the end-to-end tests know about the five updaters, and small helpers
that build their inputs: product builds, ZIP archives, file ages and the
table `blobs`."""

import io
import os
import sqlite3
import zipfile
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path
from typing import Any, Optional


@dataclass(frozen=True)
class Updater:
    name: str              # the program's file name without ".exe"
    exe: str               # the product executable it keeps up to date
    archive: str           # the file the blob is saved as
    stop_file: Optional[str]
    version_column: str
    age_column: str
    archive_column: str
    version: int           # the updater version it carries
    version_message: str
    locked_message: Optional[str]  # None: the retry form instead
    show: int              # show command of the started product
    caption: str           # the main form's text
    topmost: bool
    client: tuple          # client width, height at 96 dpi

    @property
    def program(self):
        return self.name + ".exe"

    @property
    def title(self):
        """The message boxes' caption: the file name up to its first dot."""
        return self.name[0] + self.name[1:].lower()

    @property
    def first_statement(self):
        return f"select {self.version_column}, {self.age_column} from blobs"

    @property
    def second_statement(self):
        return f"select {self.archive_column} from blobs"


def _updater(name, exe, archive, stop, prefix, age_col, blob_col, version, locked, show, caption, topmost, client):
    return Updater(name, exe, archive, stop, f"{prefix}Ver", age_col, blob_col, version,
                   f"{prefix} proqramının yeni versiyasını endirin", locked, show, caption, topmost, client)


UPDATERS = {
    u.name: u
    for u in [
        _updater("QZYenile", "Torvane.exe", "Torvane.zip", "dayan.qz", "QZyenile", "QZfileage", "QZFayl", 1,
                 None, 3, "QZYenile", True, (402, 160)),
        _updater("morvel2yenile", "morvel2.exe", "morvel2.zip", None, "morvel2yenile", "morvel2fileage",
                 "morvel2fayl", 1, "morvel2 proqramını bağlayın", 3, "Form1", False, (407, 174)),
        _updater("BrandelYenile", "Brandel1.exe", "Brandel.zip", "dayan.brandel1", "BRANDELyenile",
                 "BRANDELfileage", "BRANDELfayl", 1, "Brandel1 proqramını bağlayın", 3, "Form1", False,
                 (401, 158)),
        _updater("CorvikYenile", "Corvik.exe", "Corvik.zip", "dayan.corvik", "CORVIKyenile", "CORVIKfileage",
                 "CORVIKfayl_2", 2, "Corvik proqramını bağlayın", 3, "Form1", False, (401, 156)),
        _updater("LumtaverYenile", "lumtaver.exe", "lumtaver.zip", None, "lumtaveryenile", "lumtaverfileage",
                 "lumtaverfayl", 1, "lumtaver proqramını bağlayın", 1, "Form1", False, (401, 153)),
    ]
}

ALREADY_INSTALLED = "Bu versiya endirilib"
STOP_FILE_BYTES = b"Memo1\r\n"
RETRY_LABEL = "Torvane proqramı açıqdırsa, \r\nbağlayın və yenidən cəhd edin"


# --- file ages ----------------------------------------------------------------

def dos_age(when: datetime) -> int:
    """The file age (DOS date high, DOS time low, local time) of a naive local
    time, as a signed 32-bit value."""
    date = ((when.year - 1980) << 9) | (when.month << 5) | when.day
    time = (when.hour << 11) | (when.minute << 5) | (when.second // 2)
    value = (date << 16) | time
    return value - (1 << 32) if value >= 1 << 31 else value


def file_age(path: Path) -> int:
    """The file age of a file on disk; Wine's local time is the host's."""
    return dos_age(datetime.fromtimestamp(os.stat(path).st_mtime))


def age_time(age: int) -> datetime:
    """The naive local time that a file age stands for."""
    value = age & 0xFFFFFFFF
    date, time = value >> 16, value & 0xFFFF
    return datetime(1980 + (date >> 9), (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2)


def set_age(path: Path, age: int):
    """Dates the file so that its file age is `age`."""
    stamp = age_time(age).timestamp()
    os.utime(path, (stamp, stamp))


STORED_AGE = dos_age(datetime(2024, 3, 14, 9, 26, 52))
OLD_AGE = dos_age(datetime(2021, 7, 1, 12, 0, 0))


# --- product builds and archives ------------------------------------------------

def product_build(fakeproduct: Path, tag: str) -> bytes:
    """A copy of fakeproduct.exe that differs from other builds by its tail
    (Windows loads a PE file with bytes appended)."""
    return fakeproduct.read_bytes() + b"\0build:" + tag.encode()


def build_tag(data: bytes) -> Optional[str]:
    marker = data.rfind(b"\0build:")
    return data[marker + 7:].decode() if marker >= 0 else None


def make_zip(members: dict, attributes: Optional[dict] = None) -> bytes:
    """A ZIP archive with the given {stored name: bytes}, in that order.
    `attributes` gives members {stored name: (host system, external
    attributes)}: system 0 (MS-DOS) carries attribute bits, 3 (Unix) a mode in
    the high 16 bits; the others get a Unix mode 0600."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 6))
            info.compress_type = zipfile.ZIP_DEFLATED
            if attributes and name in attributes:
                info.create_system, info.external_attr = attributes[name]
            z.writestr(info, data)
    return out.getvalue()


# --- table blobs ------------------------------------------------------------------

MISSING = object()  # a column left out of the table


@dataclass
class Stored:
    """One product's three columns in table `blobs`. version: int, str, float
    or None; age: int or None; archive: bytes or None. MISSING leaves the
    column out."""
    version: Any = 1
    age: Any = STORED_AGE
    archive: Any = None


def _declared(value, default):
    if isinstance(value, bool) or value is None or value is MISSING:
        return default
    if isinstance(value, int):
        return "INT"
    if isinstance(value, float):
        return "FLOAT"
    if isinstance(value, str):
        return "NVARCHAR(50)"
    return "BLOB"


def write_blobs(path: Path, stored: dict, rows: int = 1):
    """Creates the SQLite file with table `blobs` holding, for every
    {updater name: Stored}, that updater's three columns; `rows` copies of the
    row (0: an empty table)."""
    columns, values = [], []
    for name, s in stored.items():
        u = UPDATERS[name]
        for column, value, default in ((u.version_column, s.version, "INT"), (u.age_column, s.age, "INT"),
                                       (u.archive_column, s.archive, "BLOB")):
            if value is MISSING:
                continue
            columns.append(f'"{column}" {_declared(value, default)}')
            values.append(value)
    if not columns:
        columns, values = ["id INT"], [None]
    if path.exists():
        path.unlink()
    db = sqlite3.connect(path)
    with db:
        db.execute(f"CREATE TABLE blobs ({', '.join(columns)})")
        marks = ", ".join("?" for _ in values)
        for _ in range(rows):
            db.execute(f"INSERT INTO blobs VALUES ({marks})", values)
    db.close()

#!/usr/bin/python3
"""Kill anywhere: morvel2yenile is killed (SIGKILL to the Wine process that
runs it) at N moments spread over the phases of an update of a large
product, each in a fresh folder holding the old build. After every kill:

- the product executable is byte for byte the old build or the new one,
  never missing, never partial;
- nothing else stands in the folder but the product, the archive file and the
  archiver's temporary file (~zf<8 hex>.tmp), which is reported when left;
- a product process that the killed run had started is waited for until it
  ends. One that the kill left suspended (killed inside CreateProcess, after
  the process was made and before its first thread was resumed: it holds
  its image, so the product is in use, and never runs) is ended, as its user
  would end it, and reported;
- a second run then completes the update: the product is the new build,
  dated with the stored file age as Windows reads it, no temporary file is
  left, and the second run started the product; or, when the kill came after
  the new build had its date, the second run says "Bu versiya endirilib".

The moments are placed on the update as it runs: warm runs measure its four
phases (up to the blob's file, the blob saved, extraction up to the move of
the new build over the old one, and from the move to the end, which dates and
starts the product), the kills are shared out equally among the phases, and
each kill waits in its own run for the event that opens its phase, then a
fraction of the phase's measured length drawn with the seed (printed), the
length scaled by this run's pace up to that event against the warm runs. Each
line says in which phase the kill really fell, read from the folder after it;
the counts per phase follow. The last line is "kill test: P passed, F failed".

    kill_test.py --kills 50 --seed 1 [--size-mb 200] [--work build/kill-test]
"""

import argparse
import random
import shutil
import statistics
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional

import update_rig as rig

PHASES = ("before the blob", "blob saved", "extraction", "move to end")
ENDED = "after the end"
LAST_FRACTION = 0.9  # of a phase's measured length: the latest moment drawn in it
WARM_RUNS, MEASURED_RUNS = 1, 3
POLL = 0.001  # seconds between looks at the folder while a kill waits for its phase
SETTLE_TIMEOUT = 30  # seconds a started product may take to end after the kill
RUN_TIMEOUT = 300  # seconds a run may take to reach the phase of its kill


@dataclass
class KillOutcome:
    target: str             # the phase the moment was drawn in
    fraction: float         # ... and where in it
    moment: float = 0.0     # seconds from start when the kill was sent
    phase: str = ""         # the phase the kill fell in, read from the folder after it
    product: str = ""       # old / new / missing / other, right after the kill
    archive_bytes: Optional[int] = None
    temp_left: Optional[str] = None
    started: str = "no"     # what became of a product the killed run had started
    second: str = ""        # how the second run ended
    faults: List[str] = field(default_factory=list)

    @property
    def killed(self):
        return self.phase != ENDED

    def line(self, index):
        where = f"archive {self.archive_bytes if self.archive_bytes is not None else '-'} B"
        temp = f", temp {self.temp_left} left" if self.temp_left else ""
        verdict = "ok" if not self.faults else "FAIL: " + "; ".join(self.faults)
        return (f"kill {index:3d} at {self.moment:6.3f} s ({self.target} {self.fraction:.2f}): {self.phase}, "
                f"product {self.product}, {where}{temp}; started product {self.started}; "
                f"second run {self.second}: {verdict}")


def allowed_names():
    names = {rig.PROFILE.exe.lower(), rig.PROFILE.archive.lower()}
    if rig.PROFILE.stop_file:
        names.add(rig.PROFILE.stop_file.lower())
    return names


def temp_names(folder: Path):
    return [p.name for p in folder.iterdir() if p.name.lower().startswith("~zf") and p.name.lower().endswith(".tmp")]


def strays(folder: Path, temps_allowed: bool):
    """Files that have no business in the folder."""
    allowed = allowed_names()
    temps = set(temp_names(folder)) if temps_allowed else set()
    return sorted(p.name for p in folder.iterdir() if p.name.lower() not in allowed and p.name not in temps)


def size_of(path: Path) -> Optional[int]:
    try:
        return path.stat().st_size
    except FileNotFoundError:
        return None


def lines_of(log: Path):
    return log.read_text(encoding="utf-8", errors="replace").splitlines() if log.exists() else []


class KillTest:
    def __init__(self, work: Path, builds: rig.Builds, updater: rig.Updater, server: rig.StandIn, out=print):
        self.work, self.builds, self.updater, self.server, self.out = work, builds, updater, server, out
        self.archive_size = builds.archive.stat().st_size
        self.new_size = builds.new_path.stat().st_size
        self.first_log, self.second_log = work / "started-first.jsonl", work / "started-second.jsonl"

    def calibrate(self):
        """When every phase opens and how long it lasts (medians over warm
        runs); the first runs only warm Wine, the server and the file cache."""
        lengths = []
        folder = self.work / "calibrate"
        for n in range(WARM_RUNS + MEASURED_RUNS):
            self.updater.prepare(folder, self.builds)
            started, proc = self.updater.start(folder, self.first_log)
            t = self.updater.watch(proc, started, folder, self.first_log, self.archive_size, interval=POLL)
            if t.exit_code != 0 or self.builds.state_of(folder / rig.PROFILE.exe) != "new" or None in (
                    t.archive_seen, t.archive_full, t.temp_gone):
                raise RuntimeError(f"the calibrating update failed (exit {t.exit_code})")
            if n >= WARM_RUNS:
                lengths.append((t.archive_seen, t.archive_full - t.archive_seen, t.temp_gone - t.archive_full,
                                t.exited - t.temp_gone))
        shutil.rmtree(folder, ignore_errors=True)
        self.lengths = [statistics.median(run[i] for run in lengths) for i in range(len(PHASES))]
        self.opens = [sum(self.lengths[:i]) for i in range(len(PHASES))]

    def phase_opened(self, folder: Path, phase: str) -> bool:
        """Whether the event that opens `phase` has happened in the folder."""
        if phase == PHASES[1]:
            return (folder / rig.PROFILE.archive).exists()
        if phase == PHASES[2]:
            return (size_of(folder / rig.PROFILE.archive) or 0) >= self.archive_size
        if phase == PHASES[3]:  # the new build stands in the old one's place
            return size_of(folder / rig.PROFILE.exe) == self.new_size
        return True

    def phase_after_kill(self, folder: Path, was_running: bool) -> str:
        """The phase the folder shows, the killed run frozen in it."""
        if not was_running:
            return ENDED
        if self.builds.state_of(folder / rig.PROFILE.exe) == "new":
            return PHASES[3]
        archive = size_of(folder / rig.PROFILE.archive)
        if temp_names(folder) or (archive or 0) >= self.archive_size:
            return PHASES[2]
        return PHASES[0] if archive is None else PHASES[1]

    def kill_once(self, outcome: KillOutcome):
        folder = self.work / "kill"
        product = folder / rig.PROFILE.exe
        self.updater.prepare(folder, self.builds)
        self.second_log.unlink(missing_ok=True)
        started, proc = self.updater.start(folder, self.first_log)
        while not self.phase_opened(folder, outcome.target) and proc.poll() is None:
            if time.monotonic() - started > RUN_TIMEOUT:
                outcome.faults.append(f"the run did not reach {outcome.target!r} in {RUN_TIMEOUT} s")
                break
            time.sleep(POLL)
        # The phase's measured length, stretched or shrunk as this run has
        # gone so far against the warm runs: the machine's load changes.
        k = PHASES.index(outcome.target)
        pace = (time.monotonic() - started) / self.opens[k] if k else 1.0
        delay = time.monotonic() + outcome.fraction * self.lengths[k] * pace
        while time.monotonic() < delay and proc.poll() is None:
            time.sleep(min(POLL, max(0.0, delay - time.monotonic())))
        was_running = proc.poll() is None
        outcome.moment = time.monotonic() - started
        self.updater.kill(proc)

        outcome.phase = self.phase_after_kill(folder, was_running)
        outcome.product = self.builds.state_of(product)
        outcome.archive_bytes = size_of(folder / rig.PROFILE.archive)
        temps = temp_names(folder)
        outcome.temp_left = ", ".join(f"{t} ({(folder / t).stat().st_size} B)" for t in temps) or None
        if outcome.product not in ("old", "new"):
            outcome.faults.append(f"product {outcome.product} after the kill")
        if extra := strays(folder, temps_allowed=True):
            outcome.faults.append(f"stray files after the kill: {extra}")
        if not self.server.alive():
            outcome.faults.append("the stand-in server died")
            return
        self.settle(folder, outcome)
        self.second_run(folder, outcome)

    def settle(self, folder: Path, outcome: KillOutcome):
        """Waits until Wine has let go of the killed updater and every product
        process it started has ended; ends one that the kill left suspended."""
        product_dir = rig.win_path(folder) + "\\"
        watched = f"{product_dir}|{rig.win_path(self.updater.exe)}"
        end = time.monotonic() + SETTLE_TIMEOUT
        seen = set()
        while listed := self.updater.wine.tool("threads", "--under", watched):
            for p in listed:
                if not p["image"].lower().startswith(product_dir.lower()):
                    continue
                # Every thread suspended: it never runs again by itself.
                if all(count for count in p["suspend_counts"]):
                    self.updater.wine.tool("kill", "--under", product_dir, "--pid", p["pid"])
                    outcome.started = "left suspended by the kill, ended"
                seen.add(p["pid"])
            if time.monotonic() > end:
                outcome.faults.append(f"still running {SETTLE_TIMEOUT} s after the kill: {listed}")
                self.updater.wine.kill_under(product_dir)
                return
            time.sleep(0.05)
        if ran := lines_of(self.first_log):
            outcome.started = "ran" if len(ran) == 1 else f"ran {len(ran)} times"
        elif seen and not outcome.started.startswith("left"):
            outcome.started = "ended without its line"
            outcome.faults.append("a product the killed run started ended without writing its line")
        if outcome.started != "no" and not self.dated(folder):
            outcome.faults.append("the killed run started a product that was not the dated new build")

    def dated(self, folder: Path) -> bool:
        product = folder / rig.PROFILE.exe
        return self.builds.state_of(product) == "new" and rig.file_age(product) == rig.STORED_AGE

    def second_run(self, folder: Path, outcome: KillOutcome):
        product = folder / rig.PROFILE.exe
        was_dated = self.dated(folder)
        stderr = self.work / "second-run.stderr"
        _, proc = self.updater.start(folder, self.second_log, stderr)
        how, what = self.updater.box_or_exit(proc)
        if how == "box":
            text = what.get("text", "")
            outcome.second = f"box {text!r}"
            self.updater.click(what)
            try:
                proc.wait(30)
            except Exception:
                self.updater.kill(proc)
            if not (was_dated and text == rig.ALREADY_INSTALLED):
                outcome.faults.append(f"second run showed {text!r}")
        else:
            outcome.second = f"exit {what}"
            if what != 0:
                said = stderr.read_text(errors="replace").strip()
                outcome.faults.append(f"second run ended with exit code {what}" + (f" ({said})" if said else ""))
            if was_dated:
                outcome.faults.append("second run installed a product that was already in place")
            # The started product writes its line a moment after the updater ends.
            end = time.monotonic() + 10
            while not lines_of(self.second_log) and time.monotonic() < end:
                time.sleep(0.05)
            if not lines_of(self.second_log):
                outcome.faults.append("second run did not start the product")
        state = self.builds.state_of(product)
        if state != "new":
            outcome.faults.append(f"product {state} after the second run")
        else:
            age = rig.product_age_via_windows(self.updater.wine, product)
            if age != rig.STORED_AGE:
                outcome.faults.append(f"file age {age} after the second run, stored {rig.STORED_AGE}")
        if left := temp_names(folder):
            outcome.faults.append(f"temporary file left after the second run: {left}")
        if extra := strays(folder, temps_allowed=False):
            outcome.faults.append(f"stray files after the second run: {extra}")

    def run(self, kills: int, seed: int):
        self.calibrate()
        rng = random.Random(seed)
        # Kill i goes to phase i mod 4; the kills of a phase take equal slices
        # of its first LAST_FRACTION, one moment at random in each.
        share = [len(range(p, kills, len(PHASES))) for p in range(len(PHASES))]
        outcomes = [KillOutcome(PHASES[i % len(PHASES)],
                                LAST_FRACTION * (i // len(PHASES) + rng.random()) / share[i % len(PHASES)])
                    for i in range(kills)]
        rng.shuffle(outcomes)
        phases = ", ".join(f"{name} {length:.3f} s" for name, length in zip(PHASES, self.lengths))
        self.out(f"seed {seed}: {kills} kills, update of {self.new_size / rig.MB:.1f} MB "
                 f"(archive {self.archive_size / rig.MB:.1f} MB) takes {sum(self.lengths):.2f} s warm: {phases}")
        for i, outcome in enumerate(outcomes, 1):
            self.kill_once(outcome)
            self.out(outcome.line(i))
        shutil.rmtree(self.work / "kill", ignore_errors=True)
        return outcomes


def run_kill_test(kills: int, seed: int, size_mb: int, work: Path, display: Optional[str] = None,
                  password: Optional[str] = None, out=print):
    """Runs the whole test; returns (passed, failed, outcomes)."""
    if missing := rig.missing_inputs():
        raise FileNotFoundError(f"build the Windows tree first; missing: {', '.join(map(str, missing))}")
    work = work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    builds = rig.make_builds(work / f"data-{size_mb}mb", size_mb)
    rig.write_table(work / "blobs.sqlite", builds.archive)
    password = password or rig.deployment_password()
    xvfb = rig.Xvfb(display)
    wine = rig.Wine(work.parent / f"{work.name}-prefix", xvfb.display)
    server = None
    try:
        wine.start()
        updater = rig.Updater(wine, work)
        server = rig.StandIn(work / "blobs.sqlite", password, work)
        outcomes = KillTest(work, builds, updater, server, out).run(kills, seed)
    finally:
        if server:
            server.stop()
        wine.stop()
        xvfb.stop()
    failed = sum(1 for o in outcomes if o.faults)
    temps = sum(1 for o in outcomes if o.temp_left)
    suspended = sum(1 for o in outcomes if o.started.startswith("left"))
    out("kills per phase: " + ", ".join(f"{name} {sum(1 for o in outcomes if o.phase == name)}"
                                        for name in (*PHASES, ENDED)))
    out(f"temporary file left by {temps} of {len(outcomes)} kills; product left suspended by {suspended}")
    out(f"kill test: {len(outcomes) - failed} passed, {failed} failed")
    return len(outcomes) - failed, failed, outcomes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kills", type=int, default=50)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--size-mb", type=int, default=200, help="payload after fakeproduct.exe")
    parser.add_argument("--work", type=Path, default=rig.ROOT / "build" / "kill-test")
    parser.add_argument("--display", help="an X display to use instead of a new Xvfb")
    args = parser.parse_args()
    try:
        _, failed, _ = run_kill_test(args.kills, args.seed, args.size_mb, args.work, args.display,
                                     out=lambda s: print(s, flush=True))
    except FileNotFoundError as e:
        sys.exit(str(e))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

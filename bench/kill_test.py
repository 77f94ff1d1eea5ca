#!/usr/bin/python3
"""Kill anywhere: morvel2yenile is killed (SIGKILL to the Wine process that
runs it) at N moments spread over an update of a large product, each in a
fresh folder holding the old build. After every kill:

- the product executable is byte for byte the old build or the new one,
  never missing, never partial;
- nothing else stands in the folder but the product, the archive file and the
  archiver's temporary file (~zf<8 hex>.tmp), which is reported when left;
- a second run completes the update: the product is then the new build,
  dated with the stored file age as Windows reads it, no temporary file is
  left, and the product was started (or, when the kill came after the new
  build had its date, the second run says "Bu versiya endirilib").

The moments are drawn with a seed, which is printed: one moment at random in
each of N equal slices of the calibrated update, from just after start to
just before the end. The last line is "kill test: P passed, F failed".

    kill_test.py --kills 50 --seed 1 [--size-mb 200] [--work build/kill-test]
"""

import argparse
import random
import shutil
import statistics
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional

import update_rig as rig

FIRST_MOMENT = 0.05  # seconds after start
LAST_FRACTION = 0.97  # of the calibrated duration


@dataclass
class KillOutcome:
    moment: float
    killed: bool            # False: the run had ended before the moment came
    product: str = ""      # old / new / missing / other, right after the kill
    archive_bytes: Optional[int] = None
    temp_left: Optional[str] = None
    second: str = ""       # how the second run ended
    faults: List[str] = None

    def line(self, index):
        where = f"archive {self.archive_bytes if self.archive_bytes is not None else '-'} B"
        temp = f", temp {self.temp_left} left" if self.temp_left else ""
        verdict = "ok" if not self.faults else "FAIL: " + "; ".join(self.faults)
        killed = "killed" if self.killed else "ended before the kill"
        return (f"kill {index:3d} at {self.moment:6.3f} s: {killed}, product {self.product}, {where}{temp}; "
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


class KillTest:
    def __init__(self, work: Path, builds: rig.Builds, updater: rig.Updater, server: rig.StandIn, out=print):
        self.work, self.builds, self.updater, self.server, self.out = work, builds, updater, server, out
        self.archive_size = builds.archive.stat().st_size
        self.log = work / "started.jsonl"

    def calibrate(self, runs=2) -> float:
        """Seconds from start to the end of a whole update."""
        durations = []
        for n in range(runs):
            folder = self.work / "calibrate"
            self.updater.prepare(folder, self.builds)
            started, proc = self.updater.start(folder, self.log)
            trace = self.updater.watch(proc, started, folder, self.log, self.archive_size)
            if trace.exit_code != 0 or self.builds.state_of(folder / rig.PROFILE.exe) != "new":
                raise RuntimeError(f"the calibrating update failed (exit {trace.exit_code})")
            durations.append(trace.exited)
        shutil.rmtree(self.work / "calibrate", ignore_errors=True)
        return statistics.median(durations)

    def kill_once(self, moment: float) -> KillOutcome:
        folder = self.work / "kill"
        product = folder / rig.PROFILE.exe
        self.updater.prepare(folder, self.builds)
        started, proc = self.updater.start(folder, self.log)
        delay = started + moment - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        outcome = KillOutcome(moment, killed=proc.poll() is None, faults=[])
        self.updater.kill(proc)

        outcome.product = self.builds.state_of(product)
        archive = folder / rig.PROFILE.archive
        outcome.archive_bytes = archive.stat().st_size if archive.exists() else None
        temps = temp_names(folder)
        outcome.temp_left = ", ".join(f"{t} ({(folder / t).stat().st_size} B)" for t in temps) or None
        if outcome.product not in ("old", "new"):
            outcome.faults.append(f"product {outcome.product} after the kill")
        if extra := strays(folder, temps_allowed=True):
            outcome.faults.append(f"stray files after the kill: {extra}")
        if not self.server.alive():
            outcome.faults.append("the stand-in server died")
            return outcome

        self.second_run(folder, outcome)
        return outcome

    def second_run(self, folder: Path, outcome: KillOutcome):
        product = folder / rig.PROFILE.exe
        was_dated = outcome.product == "new" and rig.file_age(product) == rig.STORED_AGE
        _, proc = self.updater.start(folder, self.log)
        how, what = self.updater.box_or_exit(proc)
        if how == "box":
            text = what.get("text", "")
            outcome.second = f"box {text!r}"
            self.updater.click(what)
            try:
                proc.wait(30)
            except Exception:
                self.updater.kill(proc)
            if text != rig.ALREADY_INSTALLED or not was_dated:
                outcome.faults.append(f"second run showed {text!r}")
        else:
            outcome.second = f"exit {what}"
            if what != 0:
                outcome.faults.append(f"second run ended with exit code {what}")
            # The started product writes its line a moment after the updater ends.
            end = time.monotonic() + 10
            while not (self.log.exists() and self.log.stat().st_size) and time.monotonic() < end:
                time.sleep(0.05)
            if not (self.log.exists() and self.log.stat().st_size):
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
        duration = self.calibrate()
        first, last = FIRST_MOMENT, duration * LAST_FRACTION
        rng = random.Random(seed)
        width = (last - first) / kills
        moments = [first + (i + rng.random()) * width for i in range(kills)]
        rng.shuffle(moments)
        self.out(f"seed {seed}: {kills} kills, update of {self.builds.new_path.stat().st_size / rig.MB:.1f} MB "
                 f"(archive {self.archive_size / rig.MB:.1f} MB) takes {duration:.2f} s; "
                 f"moments from {first:.2f} s to {last:.2f} s")
        outcomes = []
        for i, moment in enumerate(moments, 1):
            outcome = self.kill_once(moment)
            outcomes.append(outcome)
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
    not_killed = sum(1 for o in outcomes if not o.killed)
    out(f"temporary file left by {temps} of {len(outcomes)} kills; {not_killed} runs had ended before their moment")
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

"""An update killed at any moment never loses the product, and running the
updater again finishes it: the short form of bench/kill_test.py (five kills
of morvel2yenile during an update of a 20 MB product, seed 1: one aimed at
each phase of the update and a second before the blob arrives).

Self-contained apart from the session's X display and the deployment
password: it runs its own stand-in server on the updaters' port (waiting
while another test holds it), in a Wine prefix of its own
(build/kill-test-short-prefix), so the session's Wine server is left alone."""

import sys

import pytest

from conftest import ROOT, missing

sys.path.insert(0, str(ROOT / "bench"))
import kill_test  # noqa: E402
import update_rig  # noqa: E402


@pytest.mark.slow
def test_killed_update_keeps_a_whole_product_and_a_second_run_finishes_it(display, password):
    if absent := update_rig.missing_inputs():
        missing(f"not built: {', '.join(map(str, absent))}")
    lines = []
    passed, failed, outcomes = kill_test.run_kill_test(
        kills=5, seed=1, size_mb=20, work=ROOT / "build" / "kill-test-short", display=display, password=password,
        out=lines.append)
    report = "\n".join(lines)
    assert (passed, failed) == (5, 0), report
    # Moments past the end would prove nothing: the kills wait for their phase
    # in the run itself, so all but a late one in the last phase hit a running update.
    assert sum(o.killed for o in outcomes) >= 4, report

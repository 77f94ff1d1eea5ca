"""The deployment values' checks (cmake/deploy_settings.cmake), run alone with
`cmake -P`: numbers are read as decimal, and a value outside the range that
the README gives stops the configure with an error naming the setting."""
import os
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "cmake" / "deploy_settings.cmake"
CMAKE = os.environ.get("CMAKE", "cmake")  # the build's own, under ctest
DEFAULTS = {
    "UPDATER_SERVER_ADDRESS": "127.0.0.1",
    "UPDATER_SERVER_PORT": "14330",
    "UPDATER_PASSWORD_PREFIX": "Qz",
    "UPDATER_PASSWORD_SEED": "271828",
    "UPDATER_SINE_SCALE": "1.0e12",
    "UPDATER_FIXED_WORD": "dalgalar",
}


def configure(tmp_path, **settings):
    """Runs the checks with the defaults changed by `settings`; returns the
    completed process and the generated header's defines (None when none)."""
    out = tmp_path / "deploy_config.h"
    values = {**DEFAULTS, **settings}
    done = subprocess.run([CMAKE, *[f"-D{k}={v}" for k, v in values.items()], f"-DDEPLOY_CONFIG_OUT={out}",
                           "-P", str(SCRIPT)], capture_output=True, text=True)
    defines = dict(re.findall(r"^#define (\w+) (.*)$", out.read_text(), re.M)) if out.exists() else None
    return done, defines


@pytest.mark.parametrize("setting, value, define, expected", [
    ("UPDATER_SERVER_ADDRESS", "127.0.0.1", "DEPLOY_OCTET1", "127"),
    ("UPDATER_SERVER_ADDRESS", "010.001.000.255", "DEPLOY_OCTET1", "10"),
    ("UPDATER_SERVER_ADDRESS", "010.001.000.255", "DEPLOY_OCTET2", "1"),
    ("UPDATER_SERVER_ADDRESS", "010.001.000.255", "DEPLOY_OCTET3", "0"),
    ("UPDATER_SERVER_ADDRESS", "010.001.000.255", "DEPLOY_OCTET4", "255"),
    ("UPDATER_SERVER_PORT", "014330", "DEPLOY_PORT", "14330"),
    ("UPDATER_SERVER_PORT", "65535", "DEPLOY_PORT", "65535"),
    ("UPDATER_PASSWORD_SEED", "-010", "DEPLOY_PASSWORD_SEED", "(-10)"),
    ("UPDATER_PASSWORD_SEED", "-0", "DEPLOY_PASSWORD_SEED", "(0)"),
    ("UPDATER_PASSWORD_SEED", "2147483647", "DEPLOY_PASSWORD_SEED", "(2147483647)"),
    ("UPDATER_PASSWORD_SEED", "-2147483648", "DEPLOY_PASSWORD_SEED", "(-2147483648)"),
    ("UPDATER_SINE_SCALE", "1.0e12", "DEPLOY_SINE_SCALE", "(1.0e12f)"),
    ("UPDATER_SINE_SCALE", "1000000000000", "DEPLOY_SINE_SCALE", "(1000000000000.0f)"),
    ("UPDATER_SINE_SCALE", "-9.2233715e18", "DEPLOY_SINE_SCALE", "(-9.2233715e18f)"),
    ("UPDATER_SINE_SCALE", ".5", "DEPLOY_SINE_SCALE", "(.5f)"),
])
def test_accepted_values_reach_the_header_as_decimal(tmp_path, setting, value, define, expected):
    done, defines = configure(tmp_path, **{setting: value})
    assert done.returncode == 0, done.stderr
    assert defines[define] == expected


@pytest.mark.parametrize("setting, value", [
    ("UPDATER_SERVER_ADDRESS", "1.2.3"),
    ("UPDATER_SERVER_ADDRESS", "1.2.3.4.5"),
    ("UPDATER_SERVER_ADDRESS", "1.2.3.256"),
    ("UPDATER_SERVER_ADDRESS", "1.2.3.-1"),
    ("UPDATER_SERVER_ADDRESS", "1.2..4"),
    ("UPDATER_SERVER_ADDRESS", "1.2.3.0x1"),
    ("UPDATER_SERVER_ADDRESS", "localhost"),
    ("UPDATER_SERVER_PORT", "0"),
    ("UPDATER_SERVER_PORT", "65536"),
    ("UPDATER_SERVER_PORT", "-1"),
    ("UPDATER_SERVER_PORT", "1433x"),
    ("UPDATER_PASSWORD_SEED", "2147483648"),
    ("UPDATER_PASSWORD_SEED", "-2147483649"),
    ("UPDATER_PASSWORD_SEED", "99999999999999999999"),
    ("UPDATER_PASSWORD_SEED", "1e3"),
    ("UPDATER_PASSWORD_SEED", ""),
    ("UPDATER_SINE_SCALE", "9223371761976868864"),  # 2^63 - 2^38: rounds to 2^63 as a float
    ("UPDATER_SINE_SCALE", "9.3e18"),
    ("UPDATER_SINE_SCALE", "-1e19"),
    ("UPDATER_SINE_SCALE", "1e400"),
    ("UPDATER_SINE_SCALE", "inf"),
    ("UPDATER_SINE_SCALE", "nan"),
    ("UPDATER_SINE_SCALE", "0x1p40"),
    ("UPDATER_SINE_SCALE", "1e12x"),
    ("UPDATER_PASSWORD_PREFIX", "Q"),
    ("UPDATER_PASSWORD_PREFIX", "Qz1"),
    ("UPDATER_FIXED_WORD", "dalgala"),
    ("UPDATER_FIXED_WORD", "Dalgalar"),
])
def test_values_outside_their_range_stop_the_configure(tmp_path, setting, value):
    done, defines = configure(tmp_path, **{setting: value})
    assert done.returncode != 0
    assert f'{setting} is "{value}": it must be' in " ".join(done.stderr.split())
    assert defines is None

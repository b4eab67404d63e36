"""Every script under examples/ (the user's guide shows them) runs to completion in its own interpreter."""

import os
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
SCRIPTS = sorted(path.name for path in EXAMPLES.glob("*.py") if not path.name.startswith("_"))


@pytest.fixture(scope="module")
def environment():
    """The current environment with PYTHONPATH made absolute, so scripts run from another directory."""
    env = dict(os.environ)
    paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in paths)
    env.pop("MLFLOW_TRACKING_URI", None)
    return env


@pytest.mark.parametrize("script", SCRIPTS)
def test_example_runs(script, environment, tmp_path):
    done = subprocess.run([sys.executable, str(EXAMPLES / script)], cwd=tmp_path, env=environment,
                          capture_output=True, text=True, timeout=110)
    assert done.returncode == 0, f"{script} failed:\n{done.stdout}\n{done.stderr}"
    assert done.stdout.strip(), f"{script} printed nothing"

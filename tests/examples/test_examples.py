"""Every script under examples/ (the user's guide shows them) runs to completion, and the guide shows each one
as it is. The scripts run as __main__ through runpy, one interpreter per group so that TensorFlow and PyTorch
are each imported once and never together, every script in a fresh working directory."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
SCRIPTS = sorted(path.name for path in EXAMPLES.glob("*.py"))
HEAVY = {"train_keras_layer.py": "tensorflow", "train_torch_layer.py": "torch"}

# Runs the scripts named in argv, each from a new temporary directory, and prints one JSON report.
RUNNER = r"""
import contextlib, io, json, logging, os, runpy, sys, tempfile, traceback
examples, report = sys.argv[1], {}
sys.path.insert(0, examples)
for script in sys.argv[2:]:
    out = io.StringIO()
    with tempfile.TemporaryDirectory() as cwd, contextlib.redirect_stdout(out):
        os.chdir(cwd)
        sys.argv = [script]
        try:
            runpy.run_path(os.path.join(examples, script), run_name="__main__")
            error = None
        except BaseException:
            error = traceback.format_exc()
        os.chdir(examples)
    for handler in logging.root.handlers[:]:
        logging.root.removeHandler(handler)
    logging.getLogger("korvane").setLevel(logging.NOTSET)
    report[script] = {"output": out.getvalue(), "error": error}
print(json.dumps(report))
"""


def group_of(script):
    return HEAVY.get(script, "light")


@pytest.fixture(scope="module")
def reports():
    """The reports of the groups run so far, each group run once, when one of its scripts is first asked for."""
    env = dict(os.environ)
    paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in paths)
    env.pop("MLFLOW_TRACKING_URI", None)
    env.pop("MLFLOW_ALLOW_FILE_STORE", None)  # the tracking example runs on MLflow's and the tracker's defaults
    done_groups, out = set(), {}

    def report(script):
        group = group_of(script)
        if group not in done_groups:
            scripts = [s for s in SCRIPTS if group_of(s) == group]
            done = subprocess.run(
                [sys.executable, "-c", RUNNER, str(EXAMPLES), *scripts],
                env=env,
                capture_output=True,
                text=True,
                timeout=280,
            )
            assert done.returncode == 0, done.stderr
            out.update(json.loads(done.stdout.splitlines()[-1]))
            done_groups.add(group)
        return out[script]

    return report


@pytest.mark.timeout(300)  # the first script of a group waits for the whole group
@pytest.mark.parametrize("script", SCRIPTS)
def test_example_runs(script, reports):
    report = reports(script)
    assert report["error"] is None, f"{script} failed:\n{report['output']}\n{report['error']}"
    assert report["output"].strip(), f"{script} printed nothing"


def test_the_guide_shows_every_script_as_it_is():
    guide = (ROOT / "docs" / "guide.md").read_text()
    for script in SCRIPTS:
        assert f"`examples/{script}`" in guide and (EXAMPLES / script).read_text() in guide, script


# The extra that installs each library a script may import itself (the korvane modules a script uses import
# only what its extras hold); [sim] brings Cirq along with qsim.
EXTRA_OF = {
    "cirq": {"[sim]", "[cirq]"},
    "qiskit": {"[qiskit]"},
    "tensorflow": {"[tensorflow]"},
    "keras": {"[tensorflow]"},
    "torch": {"[torch]"},
    "mlflow": {"[tracking]"},
    "wandb": {"[tracking]"},
    "optuna": {"[tuning]"},
    "pandas": {"[data]", "[storage]"},
    "PIL": {"[data]"},
    "h5py": {"[data]"},
    "pyarrow": {"[data]", "[storage]"},
    "zarr": {"[storage]"},
    "korvane.ml.tuning": {"[tuning]"},
    "korvane.ml.tracking": {"[tracking]"},
}


def imported_names(path):
    import ast

    names = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            names.add(node.module)
    return names


def test_the_guide_names_the_extras_each_script_needs():
    import re

    guide = (ROOT / "docs" / "guide.md").read_text()
    rows = dict(re.findall(r"^\| `examples/([\w.]+)` \| (.+) \|$", guide, re.M))
    assert sorted(rows) == SCRIPTS
    for script in SCRIPTS:
        extras = set(re.findall(r"`(\[\w+\])`", rows[script]))
        assert "[sim]" in extras, script  # the quick start's extra
        for name in imported_names(EXAMPLES / script):
            for module, needs in EXTRA_OF.items():
                if name == module or name.startswith(module + "."):
                    assert extras & needs, f"{script} imports {name}, which needs one of {sorted(needs)}"

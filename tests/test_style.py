"""The repository's Python is as ruff wants it: its checks (pyproject's [tool.ruff]) and its
format, over the whole tree from the project root."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def ruff():
    found = shutil.which("ruff", path=str(Path(sys.executable).parent)) or shutil.which("ruff")
    if found is None:
        pytest.skip("needs ruff (the test extra)")
    if not (ROOT / "pyproject.toml").exists():
        pytest.skip("needs the source tree")
    return found


@pytest.mark.parametrize("args", [["check"], ["format", "--check"]], ids=["check", "format"])
def test_ruff_is_content(args):
    done = subprocess.run([ruff(), *args, "."], cwd=ROOT, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr

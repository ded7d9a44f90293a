"""The repository's Python is as ruff wants it: its checks (pyproject's [tool.ruff]) and its
format, over the whole tree from the project root; and no test waits on a program for ever."""

import ast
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
    done = subprocess.run(
        [ruff(), *args, "."], cwd=ROOT, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stdout + done.stderr


# The calls that wait for a program; each must be given a bound.
WAITING = {"run", "call", "check_call", "check_output", "communicate", "wait"}


def unbounded_waits(tree):
    """(line, call) of each wait for a program in `tree` that has no timeout."""
    children = {"child", "process", "proc"}  # the names the tests give their programs
    for node in ast.walk(tree):
        if isinstance(node, ast.Assign) and isinstance(node.value, ast.Call):
            if getattr(node.value.func, "attr", None) == "Popen":
                children |= {t.id for t in node.targets if isinstance(t, ast.Name)}
    for node in ast.walk(tree):
        if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)):
            continue
        name, owner = node.func.attr, node.func.value
        if name not in WAITING or any(k.arg == "timeout" for k in node.keywords):
            continue
        owner_name = owner.id if isinstance(owner, ast.Name) else None
        if (
            (owner_name == "subprocess" and name != "communicate" and name != "wait")
            or (name == "communicate" and len(node.args) < 2)
            or (name == "wait" and owner_name in children and not node.args)
        ):
            yield node.lineno, ast.unparse(node.func)


def test_every_program_a_test_starts_is_waited_for_with_a_timeout():
    found = [
        f"{path.name}:{line}: {call}"
        for path in sorted(Path(__file__).parent.glob("*.py"))
        for line, call in unbounded_waits(ast.parse(path.read_text()))
    ]
    assert not found, "waits with no timeout:\n" + "\n".join(found)
    # The rule itself catches each form.
    caught = unbounded_waits(
        ast.parse(
            "subprocess.run(a)\nchild = subprocess.Popen(a)\nchild.communicate()\nchild.wait()"
        )
    )
    assert [line for line, _ in caught] == [1, 3, 4]


def test_a_program_past_its_bound_fails_its_test_naming_it():
    import bounded

    sleeper = [sys.executable, "-c", "import time; time.sleep(60)"]
    with pytest.raises(pytest.fail.Exception, match=r"time\.sleep\(60\).* within 0.2 s"):
        bounded.run(sleeper, timeout=0.2)

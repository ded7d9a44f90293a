"""Type information: the zoo-stubs package against the module, and strict typing of zoolab."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

# Uses of the module whose types the stubs pin down.
GOOD = """
    from typing import Any, Optional
    from typing_extensions import assert_type
    import numpy
    import zoo

    env = zoo.Zoo("mammal", complete=False)
    assert_type(env.action(1), tuple[int, dict[str, int]])
    assert_type(env.name(), Optional[str])
    assert_type(env._last_x, Optional[dict[str, int]])
    assert_type(env._observation(-1), Optional[dict[str, int]])
    assert_type(env._sample_animal(), tuple[str, dict[str, int]])
    assert_type(zoo.Zoo.Y, set[int])
    assert_type(zoo.Zoo._concept_def, dict[str, dict[str, int]])
    assert_type(env.concepts, list[str])
    assert_type(env._orig_data, zoo.ZooData)
    assert_type(zoo.ZooData.attributes, list[str])
    assert_type(zoo.ZooData().sample(), tuple[str, dict[str, int]])
    assert_type(env._orig_data._convert(env._orig_data._orig_data[0]), dict[str, int])
    monster = zoo.MonsterZoo("pet")
    assert_type(monster.action(0), tuple[int, dict[str, int | numpy.integer[Any]]])
    plain: zoo.Zoo = monster
    zoo.np.random.seed(0)
    assert_type(zoo.__test__, dict[str, Any])
"""

# Each line must be refused.
BAD = """
    import zoo
    zoo.Zoo()
    zoo.Zoo("pet", True, 1)
    zoo.Zoo("pet").action()
    zoo.Zoo("pet").name(1)
    zoo.ZooData(1)
    x: dict[str, int] = zoo.MonsterZoo("pet").action(0)[1]
    zoo.Zoo("pet").action(0)[1]["hair"] + ""
    zoo.Zoo("pet").Y = set()
"""


def run(args, cwd):
    done = subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def mypy(cwd, *args):
    return run(["mypy", "--strict", "--cache-dir", str(cwd / ".mypy_cache"), *args], cwd)


def test_stubs_match_the_module(tmp_path):
    code, out = run(["mypy.stubtest", "zoo"], tmp_path)
    assert code == 0, out


@pytest.mark.parametrize("target", [["-p", "zoolab"], [str(EXAMPLES)]], ids=["zoolab", "examples"])
def test_strict(tmp_path, target):
    code, out = mypy(tmp_path, *target)
    assert code == 0, out


def test_stub_types(tmp_path):
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    code, out = mypy(tmp_path, "good.py")
    assert code == 0, out

    bad = textwrap.dedent(BAD).lstrip()
    (tmp_path / "bad.py").write_text(bad)
    code, out = mypy(tmp_path, "bad.py")
    flagged = {int(line.split(":")[1]) for line in out.splitlines() if ": error:" in line}
    assert flagged == set(range(2, len(bad.splitlines()) + 1)), out

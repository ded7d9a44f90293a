"""Type information: the zoo-stubs package against the module, and strict typing of zoolab."""

import pathlib
import shutil
import sys
import textwrap

import bounded
import doc_pages
import pytest
from bounded import mypy

pytest.importorskip("mypy")

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"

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

    # Every label the module accepts.
    rng = numpy.random.default_rng(0)
    for label in (0, 1, True, False, 0.0, 1.0, numpy.int64(1), numpy.uint8(0), numpy.bool_(True),
                  numpy.float64(1.0), rng.integers(2)):
        env.action(label)
        monster.action(label)

    # A monster's observation goes to the agents and the study as it is.
    import zoolab
    from zoolab import agents, study
    agent: agents.Agent = zoolab.agents.Elimination()
    r, shown = monster.action(0)
    agent.learn(shown, agent.act(shown), r)
    study.run_agent(monster, zoolab.agents.Halving(), 10)
    zoolab.study.run_agent(env, agent, 10)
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
    zoo.Zoo("pet").action("1")
    zoo.Zoo("pet").action(None)
"""


# A bound for a checker that hangs, not a time it should take.
CHECK_TIMEOUT = 600


def run(args, cwd):
    done = bounded.run(
        [sys.executable, "-m", *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=CHECK_TIMEOUT,
    )
    return done.returncode, done.stdout + done.stderr


def readme_snippets(folder):
    """The Python blocks of README.md and the guide's pages, one file each in ``folder``."""
    blocks = [block for path in doc_pages.pages() for block in doc_pages.python_blocks(path)]
    assert blocks
    for i, block in enumerate(blocks):
        (folder / f"readme_{i}.py").write_text(block)
    return sorted(folder.glob("readme_*.py"))


@pytest.mark.parametrize("module", ["zoo", "zoolab._fast"])
def test_stubs_match_the_module(tmp_path, module):
    if module == "zoolab._fast":
        pytest.importorskip("zoolab._fast")
    config = bounded.mypy_config(tmp_path)
    code, out = run(["mypy.stubtest", "--mypy-config-file", str(config), module], tmp_path)
    assert code == 0, out


@pytest.mark.parametrize("target", ["zoolab", "examples", "readme"])
def test_strict(tmp_path, target):
    if target == "zoolab":
        # zoolab's plotting and Gymnasium modules are checked against the extras' own types.
        pytest.importorskip(
            "matplotlib", reason="checking zoolab.plot needs matplotlib (the lab extra)"
        )
        pytest.importorskip(
            "gymnasium", reason="checking zoolab.gym needs gymnasium (the gym extra)"
        )
        args = ["-p", "zoolab"]
    elif target == "examples":
        args = [str(EXAMPLES)]
    else:
        pytest.importorskip("gymnasium", reason="the guide's Gymnasium snippet needs gymnasium")
        pytest.importorskip("river", reason="the guide's classifier snippet needs river")
        # river's constructors carry no annotations; calling them is not this code's fault.
        args = ["--untyped-calls-exclude", "river", *(str(f) for f in readme_snippets(tmp_path))]
    code, out = mypy(tmp_path, *args)
    assert code == 0, out


def test_pyright_strict_on_readme_and_examples(tmp_path):
    checker = shutil.which("basedpyright", path=str(pathlib.Path(sys.executable).parent))
    if checker is None:
        pytest.skip("basedpyright (pyright) is not installed: pip install '.[test]'")
    pytest.importorskip("gymnasium", reason="the guide's Gymnasium snippet needs gymnasium")
    pytest.importorskip("river", reason="the guide's classifier snippet needs river")
    numpy = pytest.importorskip("numpy")
    if int(numpy.__version__.split(".")[0]) < 2:
        pytest.skip("numpy 1's own stubs leave types partially unknown to pyright's strict mode")
    readme_snippets(tmp_path)
    for example in EXAMPLES.glob("*.py"):
        shutil.copy(example, tmp_path / example.name)
    (tmp_path / "pyrightconfig.json").write_text('{"typeCheckingMode": "strict"}')
    done = bounded.run(
        [checker, "--pythonpath", sys.executable],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=CHECK_TIMEOUT,
    )
    assert done.returncode == 0 and "0 errors" in done.stdout, done.stdout + done.stderr


def test_submodules_are_attributes_of_the_package():
    code = textwrap.dedent("""
        import importlib.util, zoolab
        names = ["agents", "study", "cli", "plot"]
        if importlib.util.find_spec("gymnasium") is not None:
            names.append("gym")
        for name in names:
            assert getattr(zoolab, name).__name__ == "zoolab." + name, name
        assert set(names) <= set(dir(zoolab))
        try:
            zoolab.nothing
        except AttributeError as exc:
            assert "nothing" in str(exc)
        else:
            raise AssertionError("zoolab.nothing")
    """)
    done = bounded.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_stub_types(tmp_path):
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    code, out = mypy(tmp_path, "good.py")
    assert code == 0, out

    bad = textwrap.dedent(BAD).lstrip()
    (tmp_path / "bad.py").write_text(bad)
    code, out = mypy(tmp_path, "bad.py")
    flagged = {int(line.split(":")[1]) for line in out.splitlines() if ": error:" in line}
    assert flagged == set(range(2, len(bad.splitlines()) + 1)), out

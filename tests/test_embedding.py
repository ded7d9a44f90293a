"""An embedding program that finalises the interpreter and starts another: each one that
imports zoo gets a module of its own, built afresh."""

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

HERE = Path(__file__).parent / "embedding"


def embeddable():
    """Compiler and link arguments for a program embedding this interpreter, or the reason
    there are none."""
    config = sysconfig.get_config_vars()
    compiler = shutil.which((config.get("CC") or "cc").split()[0]) or shutil.which("cc")
    if compiler is None:
        return None, "no C compiler"
    if not config.get("Py_ENABLE_SHARED"):
        return None, "this interpreter has no shared libpython to embed"
    libdir, version = config["LIBDIR"], config["LDVERSION"]
    if not (Path(libdir) / f"libpython{version}.so").exists():
        return None, f"no libpython{version}.so in {libdir}"
    return [
        compiler,
        f"-I{sysconfig.get_path('include')}",
        f"-L{libdir}",
        f"-Wl,-rpath,{libdir}",
        f"-lpython{version}",
        *config.get("LIBS", "").split(),
        "-lm",
    ], None


COMMAND, MISSING = embeddable()
pytestmark = pytest.mark.skipif(COMMAND is None, reason=f"cannot embed: {MISSING}")


@pytest.fixture(scope="module")
def rounds(tmp_path_factory):
    program = tmp_path_factory.mktemp("embedding") / "rounds"
    compiler, *flags = COMMAND
    subprocess.run(
        [compiler, "-o", str(program), str(HERE / "rounds.c"), *flags], check=True, timeout=300
    )
    return program


def run(program, *sources):
    # The interpreter's own prefix, and this environment's packages (and so zoo) added the
    # way site adds them, .pth files included.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONHOME"] = sys.base_prefix
    return subprocess.run(
        [str(program), *sources], capture_output=True, text=True, env=env, timeout=120
    )


def setup(*first):
    paths = [*map(str, first), sysconfig.get_path("purelib"), sysconfig.get_path("platlib")]
    # A crash reports where it happened, in the interpreter of that round.
    return (
        f"import faulthandler, site, sys\nfaulthandler.enable()\nfor p in {paths!r}:\n"
        f"    site.addsitedir(p)\nsys.path[:0] = {list(map(str, first))!r}\n"
    )


STEPS = """
# Nothing of an earlier interpreter's zoo is left where this one can reach it.
assert not [c for c in object.__subclasses__() if c.__module__ == "zoo"]
import zoo
assert isinstance(zoo.Zoo, type), zoo.Zoo
for cls in (zoo.Zoo, zoo.MonsterZoo):
    env = cls("pet", False)
    print(cls.__name__, [env.action(i % 2) for i in range(4)], env.name())
print(zoo.ZooData().sample()[0])
"""


def test_every_interpreter_gets_a_working_module(rounds):
    source = (
        setup(HERE / "stand_in")
        + "import numpy\nassert numpy.__file__.startswith(sys.path[0])\n"
        + STEPS
    )
    done = run(rounds, source, source, source)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 9 and lines[:3] == lines[3:6] == lines[6:], done.stdout


IMPORT_AGAIN = """
try:
    import zoo
except Exception as e:
    print("raised", type(e).__name__, e)
else:
    print("imported", zoo.Zoo)
"""


def test_numpy_that_cannot_load_twice_fails_the_second_import_cleanly(rounds):
    first = setup() + STEPS
    done = run(rounds, first, setup() + IMPORT_AGAIN)
    assert done.returncode == 0, done.stderr
    last = done.stdout.splitlines()[-1]
    if last.startswith("imported"):
        # numpy loaded again: then zoo must be whole.
        assert last == "imported <class 'zoo.Zoo'>"
    else:
        # numpy's own refusal, passed on; never a module left half made.
        assert last.split()[1] in ("ImportError", "SystemError"), last

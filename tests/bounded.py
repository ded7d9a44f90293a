"""Programs the tests start, each bounded in time: a program that hangs is killed and its test
fails naming it, instead of holding up the whole run."""

import shlex
import subprocess
import sys

import pytest

# numpy 2.6's stubs give the ufuncs and reductions dozens of overloads each, and mypy tries
# their combinations for the nested calls in one module of gymnasium's (its grayscale lambdas)
# without end. That module is a wrapper no checked code uses: it is read as untyped.
MYPY_CONFIG = """\
[mypy]
strict = True

[mypy-gymnasium.wrappers.transform_observation]
follow_imports = skip
"""


def run(args, *, timeout, **options):
    """subprocess.run, failing the test if the program is still running after `timeout` s."""
    try:
        return subprocess.run(args, timeout=timeout, **options)
    except subprocess.TimeoutExpired:
        command = shlex.join(str(arg) for arg in args)
        pytest.fail(f"{command} did not finish within {timeout} s", pytrace=False)


def mypy_config(cwd):
    """The checks' mypy configuration, written into `cwd`: its path."""
    path = cwd / "mypy.ini"
    path.write_text(MYPY_CONFIG)
    return path


def mypy(cwd, *args, timeout=600):
    """Strict mypy run in `cwd`, its configuration and cache kept there: (status, output)."""
    command = [sys.executable, "-m", "mypy", "--config-file", str(mypy_config(cwd))]
    done = run(
        [*command, "--cache-dir", str(cwd / ".mypy_cache"), *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    return done.returncode, done.stdout + done.stderr

"""The interpreters claimed: pyproject's requires-python and classifiers, README's opening
paragraph and CI's stages name the same ones, and the one running the tests is among them."""

import re
import sys
import tomllib
from pathlib import Path

import pytest
from packaging.specifiers import SpecifierSet

ROOT = Path(__file__).resolve().parent.parent
CI = ROOT / ".ci" / "run"

pytestmark = pytest.mark.skipif(
    not (ROOT / "pyproject.toml").is_file() or not CI.is_file(),
    reason="needs the source tree beside the tests",
)


def version_key(version):
    return tuple(int(part) for part in version.split("."))


@pytest.fixture(scope="module")
def claimed():
    """CI's list of claimed interpreters, oldest first."""
    found = re.search(r'^claimed="([0-9. ]+)"$', CI.read_text(encoding="utf-8"), re.MULTILINE)
    assert found, ".ci/run names no claimed interpreters"
    versions = found.group(1).split()
    assert versions == sorted(versions, key=version_key)
    return versions


def test_pyproject_claims_what_ci_claims(claimed):
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    prefix = "Programming Language :: Python :: "
    classified = [
        c[len(prefix) :]
        for c in project["classifiers"]
        if re.fullmatch(r"3\.\d+", c[len(prefix) :])
    ]
    assert sorted(classified, key=version_key) == claimed
    allowed = SpecifierSet(project["requires-python"])
    first = version_key(claimed[0])
    assert all(allowed.contains(f"{v}.0") for v in claimed)
    assert not allowed.contains(f"{first[0]}.{first[1] - 1}.0")
    # No upper bound: a capped requires-python makes resolvers pick old releases on a new
    # interpreter instead of trying this one; the classifiers say what is tested.


def test_readme_opening_names_the_claimed_interpreters(claimed):
    opening = " ".join((ROOT / "README.md").read_text(encoding="utf-8").split("\n\n")[2].split())
    found = re.search(r"CPython ((?:3\.\d+, )*3\.\d+,? or 3\.\d+)", opening)
    assert found, "README's opening paragraph names no interpreters"
    assert re.findall(r"3\.\d+", found.group(1)) == claimed


def test_ci_tests_every_claimed_interpreter_and_all_of_the_suite_on_both_ends(claimed):
    stages = re.findall(
        r"^stage +\S+ +(3\.\d+) +(suite|native|sdist|wheel)\b",
        CI.read_text(encoding="utf-8"),
        re.MULTILINE,
    )
    assert sorted({version for version, _ in stages}, key=version_key) == claimed
    whole = {version for version, kind in stages if kind in ("suite", "sdist")}
    assert {claimed[0], claimed[-1]} <= whole
    # sdist and wheel stages build, repair and test a wheel: one for every claimed interpreter.
    wheels = {version for version, kind in stages if kind in ("sdist", "wheel")}
    assert sorted(wheels, key=version_key) == claimed


def test_the_running_interpreter_is_claimed(claimed):
    assert "{}.{}".format(*sys.version_info[:2]) in claimed

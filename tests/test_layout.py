"""The sources' layers: every include points to the file's own folder or a lower one."""

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"
# zoo's layers from the bottom up; zoolab._fast (gymcore) stands on the foundation (core) only.
LAYERS = {"core": 0, "data": 1, "env": 2, "module": 3}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)

pytestmark = pytest.mark.skipif(
    not (SRC / "core").is_dir(), reason="the C++ sources are not beside the tests"
)


def sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".cpp", ".hpp"))


def test_every_source_is_in_a_known_folder():
    assert {p.parent.name for p in sources()} == set(LAYERS) | {"gymcore"}


@pytest.mark.parametrize("source", sources(), ids=lambda p: str(p.relative_to(SRC)))
def test_includes_point_down(source):
    folder = source.parent.name
    for target in INCLUDE.findall(source.read_text()):
        assert (SRC / target).is_file(), f"{target} does not exist"
        to = target.split("/")[0]
        if "gymcore" in (folder, to):
            allowed = to == folder or (folder, to) == ("gymcore", "core")
            assert allowed, f"{target}: gymcore includes itself and core; zoo's layers, none of it"
        else:
            assert LAYERS[to] <= LAYERS[folder], f"{target} is above {folder}/"


def test_the_entry_is_alone_at_the_top():
    assert [p.name for p in (SRC / "module").iterdir()] == ["module.cpp"]

"""The pages a user reads: every Python block on README.md and the guide's pages runs (each
page's blocks in order, as one program, the way a reader would paste them), and the site
builds with Sphinx with every warning an error."""

import importlib.util
import re
import subprocess
import sys

import doc_pages
import pytest

PAGES = [path for path in doc_pages.pages() if doc_pages.python_blocks(path)]
# The modules that some page's blocks need beyond zoo and numpy, and the extra that has them.
EXTRAS = {"gymnasium": "gym", "river": "river", "stable_baselines3": "sb3", "matplotlib": "lab"}


@pytest.mark.skipif(not PAGES, reason="needs the source tree's README.md and docs/")
@pytest.mark.parametrize("path", PAGES, ids=[path.stem for path in PAGES])
def test_the_python_blocks_of_a_page_run(tmp_path, path):
    program = "\n".join(doc_pages.python_blocks(path))
    for module, extra in EXTRAS.items():
        if re.search(rf"^\s*(import|from) {module}\b", program, re.M):
            pytest.importorskip(module, reason=f"{path.name}'s blocks need the {extra} extra")
    script = tmp_path / f"{path.stem}.py"
    script.write_text(program, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.skipif(not PAGES, reason="needs the source tree's docs/")
def test_the_site_builds_without_a_warning(tmp_path):
    if (
        importlib.util.find_spec("sphinx") is None
        or importlib.util.find_spec("myst_parser") is None
    ):
        pytest.skip("needs Sphinx and MyST (the docs extra)")
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "sphinx",
            "-W",
            "--keep-going",
            "-E",
            "-q",
            "-b",
            "html",
            "-d",
            str(tmp_path / "doctrees"),
            str(doc_pages.DOCS),
            str(tmp_path / "html"),
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert (tmp_path / "html" / "api.html").exists()

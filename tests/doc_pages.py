"""The pages a user reads, README.md and the site's in docs/, and the Python blocks on them."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"


def pages():
    """README.md and the guide's pages, in a fixed order (empty outside the source tree)."""
    found = [ROOT / "README.md", *sorted(DOCS.glob("*.md"))]
    return [page for page in found if page.exists()]


def page(name):
    """The text of the guide's page ``name`` (``docs/NAME.md``), or None outside the source tree."""
    path = DOCS / f"{name}.md"
    return path.read_text(encoding="utf-8") if path.exists() else None


def python_blocks(path):
    """The fenced Python blocks of the page at ``path``, in order."""
    return re.findall(r"^```python\n(.*?)^```", path.read_text(encoding="utf-8"), re.S | re.M)

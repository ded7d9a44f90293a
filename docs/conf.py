"""Sphinx's settings for the site: the guide's pages in MyST markdown, the API reference by
autodoc from the installed zoolab's docstrings (zoo's reference is written out on its page)."""

project = "zoo"
author = "the zoo developers"
copyright = "the zoo developers"

extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinx.ext.napoleon"]
source_suffix = {".md": "markdown"}
root_doc = "index"
myst_enable_extensions = ["deflist"]  # the API page's class entries
exclude_patterns = ["_build"]
myst_heading_anchors = 3
html_theme = "furo"
html_title = "zoo"

autodoc_member_order = "bysource"
autodoc_typehints = "description"
# The environment's docstring is laid out in Gymnasium's sections; napoleon reads them as
# NumPy-style sections, Arguments as a list of parameters under that heading.
napoleon_google_docstring = False
napoleon_numpy_docstring = True
napoleon_custom_sections = [
    "Description",
    "Action Space",
    "Observation Space",
    "Rewards",
    "Episode End",
    ("Arguments", "params_style"),
]
# zoolab.sb3 is documented without stable-baselines3 (and torch) installed.
autodoc_mock_imports = ["stable_baselines3", "torch"]
# zoolab.agents and zoolab.gym each have an Observation; an annotation naming it in a third
# module links to the first, which is the one meant (gym's never leaves gym).
suppress_warnings = ["ref.python"]

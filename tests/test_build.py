"""The compiled modules are the build that was asked for.

A run that asks for a build names its options in ZOO_EXPECT_BUILD, for instance
"remember-lookups=OFF" or "sanitize=ON type=Debug": each must hold for every compiled module
imported, so that a stale build directory or a cached wheel cannot pass for that build."""

import os
import re
from pathlib import Path

import pytest
import zoo

import zoolab._fast

MODULES = [zoo, zoolab._fast]
STAMP = re.compile(rb"zoo-build\{([^}]*)\}")
# Code built with the sanitizers calls their runtimes' checks and handlers.
INSTRUMENTED = [b"__asan_report_", b"__ubsan_handle_"]


def built_as(module):
    """The options `module`'s binary was built with, from the stamp it carries."""
    binary = Path(module.__file__).read_bytes()
    # A build with debugging information carries the text a second time, in that information.
    stamps = set(STAMP.findall(binary))
    assert len(stamps) == 1, f"{module.__file__} carries {len(stamps)} build stamps"
    return dict(option.split("=", 1) for option in stamps.pop().decode().split()), binary


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_each_module_says_how_it_was_built(module):
    options, binary = built_as(module)
    assert set(options) == {"remember-lookups", "sanitize", "type"}
    assert options["remember-lookups"] in {"ON", "OFF"}
    instrumented = all(mark in binary for mark in INSTRUMENTED)
    assert instrumented == (options["sanitize"] == "ON"), options


@pytest.mark.skipif("ZOO_EXPECT_BUILD" not in os.environ, reason="no build asked for")
@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_the_module_is_the_build_asked_for(module):
    asked = dict(option.split("=", 1) for option in os.environ["ZOO_EXPECT_BUILD"].split())
    options, _ = built_as(module)
    assert {name: options.get(name) for name in asked} == asked, module.__file__

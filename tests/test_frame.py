"""The module frame: names and their order, the classes, method binding, argument rules,
the one-per-process lifecycle and the look-up of np at the moment of use."""

import importlib
import importlib.util
import inspect
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import zoo


def test_namespace_names_in_binding_order():
    own = [k for k in vars(zoo) if not (k.startswith("__") and k.endswith("__")) or k == "__test__"]
    assert own == ["np", "ZooData", "Zoo", "MonsterZoo", "__test__"]
    assert zoo.np is np
    assert zoo.__test__ == {} and type(zoo.__test__) is dict
    assert zoo.__name__ == "zoo"
    assert zoo.__builtins__ is not None and zoo.__file__


@pytest.mark.parametrize(
    "cls, doc, members",
    [
        ("ZooData", " from UCI repository ", ["attributes", "__init__", "_convert", "sample"]),
        (
            "Zoo",
            None,
            [
                "Y",
                "_vertebrate",
                "_shellfish",
                "_pet",
                "_mammal",
                "_concept_def",
                "_last_x",
                "_last_name",
                "__init__",
                "action",
                "name",
                "_observation",
                "_sample_animal",
            ],
        ),
        ("MonsterZoo", None, ["_sample_animal"]),
    ],
)
def test_classes(cls, doc, members):
    c = getattr(zoo, cls)
    assert type(c) is type
    assert c.__module__ == "zoo" and c.__qualname__ == cls and c.__name__ == cls
    assert c.__doc__ == doc
    keys = [k for k in vars(c) if k not in ("__dict__", "__weakref__")]
    assert keys == ["__module__"] + (["__doc__"] if doc else []) + members + (
        [] if doc else ["__doc__"]
    )


def test_class_hierarchy():
    assert zoo.ZooData.__bases__ == (object,) and zoo.Zoo.__bases__ == (object,)
    assert zoo.MonsterZoo.__mro__ == (zoo.MonsterZoo, zoo.Zoo, object)
    assert zoo.MonsterZoo.action is zoo.Zoo.action
    assert zoo.MonsterZoo._sample_animal is not zoo.Zoo._sample_animal
    assert "__init__" not in vars(zoo.MonsterZoo)


METHODS = [
    ("ZooData", "__init__", "()"),
    ("ZooData", "_convert", "(sample)"),
    ("ZooData", "sample", "()"),
    ("Zoo", "__init__", "(concept, complete=True)"),
    ("Zoo", "action", "(y)"),
    ("Zoo", "name", "()"),
    ("Zoo", "_observation", "(r)"),
    ("Zoo", "_sample_animal", "()"),
    ("MonsterZoo", "_sample_animal", "()"),
]


@pytest.mark.parametrize("cls, method, bound_signature", METHODS)
def test_methods_bind_like_functions(cls, method, bound_signature):
    c = getattr(zoo, cls)
    f = vars(c)[method]
    assert getattr(c, method) is f  # through the class: the function itself
    assert f.__name__ == method
    assert f.__qualname__ == f"{cls}.{method}"
    assert f.__doc__ is None and f.__module__ == "zoo"
    assert f.__get__(None, c) is f
    instance = object.__new__(c)
    bound = getattr(instance, method)
    assert bound.__self__ is instance and bound.__func__ is f
    assert str(inspect.signature(bound)) == bound_signature
    assert inspect.ismethoddescriptor(f)
    assert repr(f).startswith(f"<function {cls}.{method} at ")


def test_methods_called_through_the_class(seeded):
    env = zoo.Zoo("pet")
    r, x = zoo.Zoo.action(env, 1)
    assert r == 0 and x is env._last_x
    assert zoo.Zoo.name(env) == env.name()
    assert zoo.Zoo.action(self=env, y=0)[0] in (0, -1)


def _pet():
    return zoo.Zoo("pet")


ARGUMENT_ERRORS = [
    # (call, message)
    (lambda e: e.name(1), "name() takes exactly one argument (2 given)"),
    (lambda e: e.name(x=1), "name() takes no keyword arguments"),
    (lambda e: e.name(1, x=1), "name() takes no keyword arguments"),
    (lambda e: zoo.Zoo.name(), "name() takes exactly one argument (0 given)"),
    (lambda e: e._sample_animal(1), "_sample_animal() takes exactly one argument (2 given)"),
    (lambda e: e._orig_data.sample(None), "sample() takes exactly one argument (2 given)"),
    (lambda e: zoo.ZooData(1), "__init__() takes exactly one argument (2 given)"),
    (lambda e: zoo.ZooData(x=1), "__init__() takes no keyword arguments"),
    (lambda e: e.action(), "action() takes exactly 2 positional arguments (1 given)"),
    (lambda e: e.action(1, 2), "action() takes exactly 2 positional arguments (3 given)"),
    (lambda e: e.action(z=1), "action() takes exactly 2 positional arguments (1 given)"),
    (lambda e: e.action(1, z=1), "action() got an unexpected keyword argument 'z'"),
    (lambda e: e.action(1, y=1), "action() got multiple values for keyword argument 'y'"),
    (lambda e: e.action(1, z=1, y=1), "action() got an unexpected keyword argument 'z'"),
    (
        lambda e: zoo.Zoo.action(e, 1, self=e),
        "action() got multiple values for keyword argument 'self'",
    ),
    (
        lambda e: e.action(**{"y": 1, "self": 2}),
        "action() got multiple values for keyword argument 'self'",
    ),
    (lambda e: zoo.Zoo.action(y=1), "action() takes exactly 2 positional arguments (0 given)"),
    (lambda e: e._observation(), "_observation() takes exactly 2 positional arguments (1 given)"),
    (lambda e: e._observation(0, s=0), "_observation() got an unexpected keyword argument 's'"),
    (
        lambda e: e._orig_data._convert(),
        "_convert() takes exactly 2 positional arguments (1 given)",
    ),
    (
        lambda e: e._orig_data._convert([], []),
        "_convert() takes exactly 2 positional arguments (3 given)",
    ),
    (lambda e: zoo.Zoo(), "__init__() takes at least 2 positional arguments (1 given)"),
    (
        lambda e: zoo.Zoo(complete=True),
        "__init__() takes at least 2 positional arguments (1 given)",
    ),
    (
        lambda e: zoo.Zoo("pet", True, 3),
        "__init__() takes at most 3 positional arguments (4 given)",
    ),
    (
        lambda e: zoo.Zoo("pet", complete=True, z=1),
        "__init__() got an unexpected keyword argument 'z'",
    ),
    (
        lambda e: zoo.Zoo("pet", concept="pet"),
        "__init__() got multiple values for keyword argument 'concept'",
    ),
    (
        lambda e: zoo.MonsterZoo("pet", True, complete=1),
        "__init__() got multiple values for keyword argument 'complete'",
    ),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS)
def test_argument_errors(call, message, seeded):
    env = _pet()
    env.action(0)
    before = (env._last_x, env._last_name, np.random.get_state()[2])
    with pytest.raises(TypeError) as info:
        call(env)
    assert str(info.value) == message
    assert (env._last_x, env._last_name, np.random.get_state()[2]) == before


def test_keywords_are_accepted_like_positions(seeded):
    a, b = zoo.Zoo(concept="pet", complete=False), zoo.Zoo("pet", False)
    assert (a.concept, a.complete) == (b.concept, b.complete) == ("pet", False)
    assert zoo.Zoo("pet").complete is True
    state = np.random.get_state()
    ra = a.action(y=1)
    np.random.set_state(state)
    rb = b.action(1)
    assert ra == rb
    assert a._orig_data._convert(sample=a._orig_data._orig_data[0]) == a._orig_data._convert(
        a._orig_data._orig_data[0]
    )
    assert a._observation(r=-1) is a._last_x


def test_keywords_must_be_strings():
    # The interpreter refuses non-str keywords itself before a normal call, so go through
    # the C-level vectorcall with a crafted keyword tuple.
    ctypes = pytest.importorskip("ctypes")
    api = ctypes.pythonapi
    api.PyObject_Vectorcall.restype = ctypes.py_object
    api.PyObject_Vectorcall.argtypes = [
        ctypes.py_object,
        ctypes.c_void_p,
        ctypes.c_size_t,
        ctypes.py_object,
    ]
    env = _pet()
    array = (ctypes.py_object * 3)(env, 1, 0)
    with pytest.raises(TypeError, match=r"^action\(\) keywords must be strings$"):
        api.PyObject_Vectorcall(zoo.Zoo.action, ctypes.addressof(array), 2, (5,))


def test_import_again_and_reload_give_the_same_module():
    original, cls = zoo, zoo.Zoo
    zoo.Zoo._custom = "kept"
    try:
        del sys.modules["zoo"]
        again = importlib.import_module("zoo")
        assert again is original and again.Zoo is cls
        assert importlib.reload(again) is original and original.Zoo is cls
        assert cls._custom == "kept"
    finally:
        sys.modules["zoo"] = original
        del zoo.Zoo._custom


def _run(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )


def test_creation_hands_back_the_module_made_first():
    spec = importlib.util.find_spec("zoo")
    assert spec.loader.create_module(spec) is zoo


def test_second_module_object_is_refused():
    # Two module objects exist only if both are created before either is initialised.
    result = _run(
        """
        import importlib.util
        spec = importlib.util.find_spec("zoo")
        first, second = spec.loader.create_module(spec), spec.loader.create_module(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as e:
            print(e)
        print(spec.loader.create_module(spec) is first)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "Module 'zoo' has already been imported. Re-initialisation is not supported.",
        "True",
    ]


def test_import_fails_with_numpy_error_and_later_import_runs_afresh():
    result = _run(
        """
        import sys
        class Broken(Exception): pass
        class Finder:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy":
                    raise Broken("no numpy here")
        sys.meta_path.insert(0, Finder())
        try:
            import zoo
        except Broken as e:
            print("raised", type(e).__name__, e)
        print("zoo" in sys.modules)
        sys.meta_path.pop(0)
        import zoo
        print(sorted(k for k in vars(zoo) if not k.startswith("__")))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "raised Broken no numpy here",
        "False",
        "['MonsterZoo', 'Zoo', 'ZooData', 'np']",
    ]


def _subinterpreter_interface():
    """The name of the interpreter's own low-level interface to sub-interpreters."""
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            importlib.import_module(name)
        except ImportError:
            continue
        return name
    pytest.skip("this interpreter offers no interface to sub-interpreters")


def test_second_interpreter_is_refused():
    interface = _subinterpreter_interface()
    result = _run(
        f"""
        import {interface} as interpreters
        import zoo
        interp = interpreters.create()
        interpreters.run_string(interp, '''
        try:
            import zoo
        except ImportError as e:
            print("ImportError:", e)
        ''')
        """
    )
    assert result.returncode == 0, result.stderr
    # Refused by the import system where the module can declare that it supports no second
    # interpreter, else by the module itself.
    assert result.stdout.strip() in (
        "ImportError: module zoo does not support loading in subinterpreters",
        "ImportError: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.",
    )


class CountingRandom:
    """Stands in for numpy.random and records each call."""

    def __init__(self):
        self.calls = []

    def choice(self, population, *rest, **kw):
        self.calls.append(("choice", list(population), rest, kw))
        return list(population)[0]

    def random(self, *rest, **kw):
        self.calls.append(("random", rest, kw))
        return 0.25


class FakeNumpy:
    def __init__(self):
        self.random = CountingRandom()


@pytest.fixture
def fake_np(monkeypatch):
    fake = FakeNumpy()
    monkeypatch.setattr(zoo, "np", fake)
    return fake.random


def test_rebinding_np_replaces_every_later_draw(fake_np, monkeypatch):
    built_before = zoo.Zoo("pet", complete=False)  # environments made before the rebinding too
    r, x = built_before.action(0)
    assert r == 0 and built_before.name() == "aardvark"
    assert len(x) == 21  # every hiding draw was 0.25: everything shown
    assert fake_np.calls[0] == ("choice", list(range(101)), (), {})
    assert fake_np.calls[1:] == [("random", (), {})] * 21
    fake_np.calls.clear()
    zoo.MonsterZoo("pet")._sample_animal()
    assert [c[1] for c in fake_np.calls] == [[0, 1]] * 12 + [[0, 2, 4, 5, 6]] + [[0, 1]] * 3
    monkeypatch.delattr(zoo, "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        zoo.ZooData().sample()


def test_zoo_data_is_looked_up_at_construction(monkeypatch):
    class Tiny(zoo.ZooData):
        attributes = ["only"]

    monkeypatch.setattr(zoo, "ZooData", Tiny)
    env = zoo.Zoo("pet")
    assert type(env._orig_data) is Tiny and env.attributes == ["only"]


@pytest.mark.parametrize("where", ["np.random.random", "np.random", "zoo.np"])
def test_every_draw_sees_the_current_binding(where, monkeypatch, seeded):
    env = zoo.Zoo("pet", complete=False)
    for _ in range(5):
        env.action(0)  # warm: the draws have been made through the real generator
    fake = FakeNumpy()
    fake.random.random = lambda: 0.75  # hides everything
    if where == "np.random.random":
        monkeypatch.setattr(np.random, "random", fake.random.random)
        monkeypatch.setattr(np.random, "choice", fake.random.choice)
    elif where == "np.random":
        monkeypatch.setattr(np, "random", fake.random)
    else:
        monkeypatch.setattr(zoo, "np", fake)
    assert env._observation(0) == {} and env.name() == "aardvark"
    monkeypatch.undo()
    np.random.seed(1)
    name = env._orig_data.sample()[0]
    np.random.seed(1)
    assert name == env._orig_data._orig_data[np.random.choice(range(101))][0]

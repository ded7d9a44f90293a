"""Agents for the zoo environments, and reference learners.

An agent answers each observation with 0 or 1 (``act``) and is then told what
came of it (``learn``). A reward of 0 means the answer was right; after a
reward of -1 the true label is the other answer.

The learners work on 42 boolean features, "attribute shown with value v", two
per attribute (value 0, then value 1) in the order of ``zoo.ZooData.attributes``.
A hidden attribute satisfies neither of its features. The environments score
an observation as inside a concept exactly when it shows every required value,
so every concept is a conjunction of these features, with complete or with
incomplete observations alike.

No agent touches numpy's global generator: it belongs to the environment, and
a single draw from it would change the animals that follow. Agents that need
randomness take a seed and keep their own ``numpy.random.Generator``.
"""

from __future__ import annotations

import ast
import hashlib
import importlib
import inspect
import itertools
import math
import sys
from abc import ABC, abstractmethod
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Protocol, Union, cast

import numpy as np
import numpy.typing as npt
import zoo  # type: ignore[import-not-found,import-untyped,unused-ignore]

#: What an agent is shown: ``zoo.Zoo`` shows ints, ``zoo.MonsterZoo`` numpy integers for most
#: attributes.
Observation = Mapping[str, Union[int, "np.integer[Any]"]]
Features = npt.NDArray[np.bool_]

__all__ = [
    "AGENTS",
    "Agent",
    "Classifier",
    "Constant",
    "Elimination",
    "FeatureAgent",
    "Halving",
    "Observation",
    "OnlineClassifier",
    "Random",
    "Spec",
    "Winnow",
    "agent_factory",
    "feature_names",
    "make_agent",
    "parse_spec",
    "true_label",
]


def true_label(observation: Observation, action: int, reward: int) -> int | None:
    """The label that ``reward`` reveals for ``observation``, or None.

    The environment does not score an empty observation (every attribute
    hidden): any answer gets 0 there, so it reveals nothing.
    """
    if not observation:
        return None
    return action if reward == 0 else 1 - action


class Agent(ABC):
    """An agent: ``act`` answers an observation, ``learn`` takes the outcome."""

    #: Short name used in tables and plots.
    name: str = "Agent"

    @abstractmethod
    def act(self, observation: Observation) -> int:
        """Answer 1 (inside the concept) or 0 (outside)."""

    def learn(self, observation: Observation, action: int, reward: int) -> None:  # noqa: B027
        """Take the reward that ``action`` earned on ``observation`` (by default: nothing)."""


def feature_names(attributes: Sequence[str]) -> list[str]:
    """Names of the features, in feature order: ``"hair=0"``, ``"hair=1"``, ..."""
    return [f"{a}={v}" for a in attributes for v in (0, 1)]


class FeatureAgent(Agent):
    """Base of the learners that see an observation as the 42 features."""

    def __init__(self, attributes: Sequence[str] | None = None) -> None:
        names = list(zoo.ZooData.attributes if attributes is None else attributes)
        self.attributes: tuple[str, ...] = tuple(names)
        self._index = {a: 2 * i for i, a in enumerate(names)}
        self.n_features = 2 * len(names)

    def features(self, observation: Observation) -> Features:
        """The observation as a boolean vector: feature 2i+v is attribute i shown as v."""
        x = np.zeros(self.n_features, dtype=np.bool_)
        index = self._index
        for key, value in observation.items():
            i = index.get(key)
            if i is not None:
                if value == 0:
                    x[i] = True
                elif value == 1:
                    x[i + 1] = True
        return x

    def act(self, observation: Observation) -> int:
        return int(self.predict(self.features(observation)))

    def learn(self, observation: Observation, action: int, reward: int) -> None:
        label = true_label(observation, action, reward)
        if label is not None:
            self.update(self.features(observation), label)

    @abstractmethod
    def predict(self, x: Features) -> bool:
        """Prediction for the feature vector ``x``."""

    @abstractmethod
    def update(self, x: Features, label: int) -> None:
        """Learn that ``x`` has the label ``label``."""


class Elimination(FeatureAgent):
    """The conjunction learner that eliminates features.

    It starts from the conjunction of all features and predicts 1 only when
    the observation satisfies every feature left. A positive example removes
    the features that it does not satisfy. The target's features are never
    removed, so it never answers 1 wrongly; the first positive removes at
    least 21 features and each later mistake at least one more.
    """

    name = "Elimination"

    def __init__(self, attributes: Sequence[str] | None = None) -> None:
        super().__init__(attributes)
        self.remaining: Features = np.ones(self.n_features, dtype=np.bool_)

    def predict(self, x: Features) -> bool:
        return not bool(np.any(self.remaining & ~x))

    def update(self, x: Features, label: int) -> None:
        if label == 1:
            self.remaining &= x

    def conjunction(self) -> list[str]:
        """The features of the current hypothesis, by name."""
        names = feature_names(self.attributes)
        return [names[i] for i in np.flatnonzero(self.remaining)]


#: Most conjunctions a Halving lists: k = 6 over the 42 features (6,220,768), not k = 7.
MAX_HYPOTHESES = 8_000_000


def max_listed_k(n_features: int) -> int:
    """The largest k whose conjunctions of ``n_features`` features Halving can list."""
    k, count = 0, 1
    while k < n_features and count + math.comb(n_features, k + 1) <= MAX_HYPOTHESES:
        k += 1
        count += math.comb(n_features, k)
    return k


class Halving(FeatureAgent):
    """Halving over all conjunctions of at most ``k`` features.

    Each hypothesis is a row of ``k`` feature indices; shorter conjunctions are
    padded with an extra feature that is always true. The prediction is the
    strict majority vote of the version space, the hypotheses consistent with
    every example so far; every mistake at least halves it. While the target
    is among the hypotheses it never empties, so there are at most
    log2(number of hypotheses) mistakes (13 for k = 3). When it does empty (a
    target outside the class), it restarts from all hypotheses consistent with
    the last example, so a repeated observation is answered right.
    At most ``MAX_HYPOTHESES`` are listed: a larger ``k`` is a ValueError.
    """

    name = "Halving"

    def __init__(self, attributes: Sequence[str] | None = None, *, k: int = 3) -> None:
        super().__init__(attributes)
        if k < 0:
            raise ValueError("k must be at least 0")
        n = self.n_features
        count = sum(math.comb(n, size) for size in range(min(k, n) + 1))
        if count > MAX_HYPOTHESES:
            # the list would take gigabytes and minutes to make, and each step longer
            raise ValueError(
                f"k={k} would list {count:,} conjunctions of {n} features; Halving lists "
                f"at most {MAX_HYPOTHESES:,} (k of at most {max_listed_k(n)})"
            )
        rows = [
            combo + (n,) * (k - size)
            for size in range(k + 1)
            for combo in itertools.combinations(range(n), size)
        ]
        self.k = k
        self.hypotheses: npt.NDArray[np.intp] = np.array(rows, dtype=np.intp).reshape(len(rows), k)
        self._live(np.arange(len(rows)))

    def _live(self, index: npt.NDArray[np.intp]) -> None:
        """Make the hypotheses at ``index`` the version space."""
        self.alive: npt.NDArray[np.intp] = index
        # One index array per position, for the version space only: taking
        # columns one at a time is far faster than indexing the whole table.
        self._columns = [np.ascontiguousarray(self.hypotheses[index, j]) for j in range(self.k)]
        # act and learn see the same observation: keep its hypothesis values.
        self._cached: tuple[bytes, Features] = (b"", np.ones(0, dtype=np.bool_))

    @property
    def mistake_bound(self) -> int:
        """Most mistakes while the target is one of the hypotheses."""
        return int(math.floor(math.log2(len(self.hypotheses))))

    @property
    def version_space(self) -> int:
        """Number of hypotheses that take part in the vote."""
        return len(self.alive)

    def _values(self, x: Features) -> Features:
        """The value of each hypothesis of the version space on ``x``."""
        key = x.tobytes()
        if self._cached[0] == key:
            return self._cached[1]
        padded = np.append(x, True)
        values: Features = np.ones(len(self.alive), dtype=np.bool_)
        for column in self._columns:
            values &= padded[column]
        self._cached = (key, values)
        return values

    def predict(self, x: Features) -> bool:
        return 2 * int(np.count_nonzero(self._values(x))) > self.version_space

    def update(self, x: Features, label: int) -> None:
        consistent = self._values(x) == bool(label)
        if consistent.all():
            return
        if consistent.any():
            self._live(self.alive[consistent])
            return
        self._live(np.arange(len(self.hypotheses)))
        restart = self.alive[self._values(x) == bool(label)]
        if len(restart):
            self._live(restart)


class Winnow(FeatureAgent):
    """Winnow (multiplicative weights) on the features that are not satisfied.

    A conjunction of features is false exactly when one of its features is
    unsatisfied, so it is the negation of a disjunction over the unsatisfied
    features, which is what Winnow learns. The disjunction fires when the
    weights of the unsatisfied features add up to ``threshold`` (the number of
    features by default); the agent then answers 0. On a mistake the weights
    of the unsatisfied features are multiplied by ``alpha`` (the disjunction
    should have fired) or divided by it (it should not have).
    """

    name = "Winnow"

    def __init__(
        self,
        attributes: Sequence[str] | None = None,
        *,
        alpha: float = 2.0,
        threshold: float | None = None,
    ) -> None:
        super().__init__(attributes)
        if alpha <= 1.0:
            raise ValueError("alpha must be greater than 1")
        self.alpha = float(alpha)
        self.threshold = float(self.n_features if threshold is None else threshold)
        if self.threshold <= 0.0:
            raise ValueError("threshold must be positive")
        self.weights: npt.NDArray[np.float64] = np.ones(self.n_features, dtype=np.float64)

    def _fires(self, unsatisfied: Features) -> bool:
        return bool(self.weights[unsatisfied].sum() >= self.threshold)

    def predict(self, x: Features) -> bool:
        return not self._fires(~x)

    def update(self, x: Features, label: int) -> None:
        unsatisfied = ~x
        fires = self._fires(unsatisfied)
        if label == 0 and not fires:
            self.weights[unsatisfied] *= self.alpha
        elif label == 1 and fires:
            self.weights[unsatisfied] /= self.alpha


class Random(Agent):
    """Answers 0 or 1 with equal chance, from its own generator."""

    name = "Random"

    def __init__(self, seed: int | None = None) -> None:
        self.rng = np.random.default_rng(seed)

    def act(self, observation: Observation) -> int:
        return int(self.rng.integers(2))


class Constant(Agent):
    """Always gives the same answer (0 by default)."""

    name = "Constant"

    def __init__(self, label: int = 0) -> None:
        if label not in (0, 1):
            raise ValueError("label must be 0 or 1")
        self.label = label

    def act(self, observation: Observation) -> int:
        return self.label


class Classifier(Protocol):
    """An online classifier over dicts of features, such as river's."""

    # Keys typed Any: dict is invariant, and river's methods take dict[Hashable, Any].
    def predict_one(self, x: dict[Any, Any]) -> Any: ...

    def learn_one(self, x: dict[Any, Any], y: int) -> Any: ...


class OnlineClassifier(Agent):
    """An agent made of any online classifier with ``predict_one`` and ``learn_one``.

    The classifier sees each observation as a dict of plain ints: the shown
    attributes with their values (``one_hot=False``), or one key
    ``"attribute=value"`` of value 1 per shown attribute (``one_hot=True``),
    which keeps a hidden attribute apart from a shown 0. Values are cast to
    ``int`` because the monster environments show numpy integers, which some
    classifiers count apart from Python's. Before the classifier has an answer
    (``predict_one`` gives None) the agent answers ``default``. It learns the
    label that the reward reveals, as the other agents do.
    """

    def __init__(
        self,
        classifier: Classifier,
        *,
        one_hot: bool = False,
        default: int = 0,
        name: str | None = None,
    ) -> None:
        if default not in (0, 1):
            raise ValueError("default must be 0 or 1")
        self.classifier = classifier
        self.one_hot = one_hot
        self.default = default
        self.name = type(classifier).__name__ if name is None else name
        self._keys: dict[tuple[str, int], str] = {}

    def features(self, observation: Observation) -> dict[str, int]:
        """The observation as the classifier sees it."""
        if not self.one_hot:
            return {key: int(value) for key, value in observation.items()}
        keys = self._keys
        out = {}
        for key, value in observation.items():
            pair = (key, int(value))
            name = keys.get(pair)
            if name is None:
                name = keys[pair] = f"{key}={pair[1]}"
            out[name] = 1
        return out

    def act(self, observation: Observation) -> int:
        answer = self.classifier.predict_one(self.features(observation))
        if answer is None:
            return self.default
        if answer not in (0, 1):
            raise ValueError(f"{self.name} predicted {answer!r}, not a label 0 or 1")
        return int(answer)

    def learn(self, observation: Observation, action: int, reward: int) -> None:
        label = true_label(observation, action, reward)
        if label is not None:
            self.classifier.learn_one(self.features(observation), label)


#: Agents by lower-case name; each factory takes the seed of the run, then the settings of its spec.
AGENTS: dict[str, Callable[..., Agent]] = {
    "elimination": lambda seed, **settings: Elimination(**settings),
    "halving": lambda seed, **settings: Halving(**settings),
    "winnow": lambda seed, **settings: Winnow(**settings),
    "random": lambda seed, **settings: Random(seed, **settings),
    "constant": lambda seed, **settings: Constant(**settings),
}


#: Agents built from classifiers of the river package, by their path inside it.
RIVER = "river:"
RIVER_MISSING = 'river is not installed: pip install ".[river]" in the checkout of zoo'
#: Settings of a classifier's spec that go to ``OnlineClassifier`` unless the classifier takes them.
WRAPPER_SETTINGS = ("one_hot", "default")


@dataclass(frozen=True)
class Spec:
    """An ``--agent`` spec taken apart: ``[LABEL=]TARGET[(NAME=VALUE, ...)]``.

    ``text`` is the agent spec without its label, as the tables and the store keep
    it; ``settings`` are the values of the parentheses, literals only.
    """

    text: str
    target: str
    settings: tuple[tuple[str, Any], ...] = ()
    label: str | None = None


def parse_spec(spec: str) -> Spec:
    """``spec`` taken apart; ValueError, with the reason, for a malformed one.

    The settings are read as Python literals (numbers, strings, True, False,
    None, tuples, lists, dicts of those) and never evaluated: ``halving(k=2)``,
    ``river:linear_model.LogisticRegression(l2=0.1)``.
    """
    text = spec.strip()
    label = None
    equals, paren = text.find("="), text.find("(")
    settings: tuple[tuple[str, Any], ...]
    if equals >= 0 and (paren < 0 or equals < paren):
        label, text = text[:equals].strip(), text[equals + 1 :].strip()
        if not label or any(c.isspace() for c in label):
            raise ValueError(f"agent {spec!r}: a label is a word without spaces, before '='")
    target, settings = text, ()
    cut = text.find("(")
    if cut >= 0:
        target = text[:cut].strip()
        settings = _settings(text[cut:], spec)
    if not target:
        raise ValueError(f"agent {spec!r}: no agent named")
    builtin = target.lower()
    if builtin in AGENTS:
        text = builtin + text[len(target) :]
        target = builtin
    return Spec(text, target, settings, label)


def _settings(call: str, spec: str) -> tuple[tuple[str, Any], ...]:
    """The ``(name=value, ...)`` of a spec as pairs, the values read as literals."""
    try:
        tree = ast.parse("f" + call, mode="eval").body
    except SyntaxError:
        tree = None
    if not isinstance(tree, ast.Call) or not isinstance(tree.func, ast.Name):
        raise ValueError(f"agent {spec!r}: settings are (NAME=VALUE, ...) after the agent")
    if tree.args or any(keyword.arg is None for keyword in tree.keywords):
        raise ValueError(f"agent {spec!r}: settings are given by name, as NAME=VALUE")
    pairs = []
    for keyword in tree.keywords:
        try:
            value = ast.literal_eval(keyword.value)
        except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
            raise ValueError(
                f"agent {spec!r}: the value of {keyword.arg} is not a literal "
                "(a number, string, True, False, None, or a tuple, list or dict of those)"
            ) from None
        pairs.append((str(keyword.arg), value))
    return tuple(pairs)


def _load(module: str, path: str, spec: str) -> Any:
    """The object at the dotted ``path`` inside ``module``, imported."""
    try:
        found: Any = importlib.import_module(module)
    except ImportError as err:
        hint = f"; {RIVER_MISSING}" if module.split(".")[0] == "river" else ""
        raise ValueError(f"agent {spec!r}: cannot import {module}: {err}{hint}") from None
    except Exception as err:  # the module's own code failed on import
        raise ValueError(f"agent {spec!r}: importing {module} failed: {err!r}") from None
    for part in path.split("."):
        try:
            found = getattr(found, part)
        except AttributeError:
            raise ValueError(f"agent {spec!r}: {module} has no {path}") from None
    return found


def _parameters(target: Any) -> Mapping[str, inspect.Parameter] | None:
    try:
        return inspect.signature(target).parameters
    except (TypeError, ValueError):  # a builtin without a signature to read
        return None


def _build(target: Any, seed: int, spec: str, settings: Mapping[str, Any]) -> Agent:
    """Call an agent class or factory, with ``seed=`` where it takes a seed, and ``settings``."""
    if not callable(target):
        raise ValueError(f"agent {spec!r} is not an agent class or factory")
    # A learner over many runs is played one seed at a time; its class has imported
    # zoolab.batched, which imports this module.
    batched: Any = sys.modules.get("zoolab.batched")
    if (
        batched is not None
        and isinstance(target, type)
        and issubclass(target, batched.BatchedAgent)
    ):
        return cast(Agent, batched.OneRun(batched.make(target, (seed,), spec)))
    parameters = _parameters(target)

    def takes(name: str) -> bool:
        return parameters is not None and name in parameters

    own = {k: v for k, v in settings.items() if k not in WRAPPER_SETTINGS or takes(k)}
    wrapper = {k: v for k, v in settings.items() if k not in own}
    try:
        made = target(seed=seed, **own) if takes("seed") else target(**own)
    except Exception as err:
        raise ValueError(f"agent {spec!r} could not be made: {err!r}") from None
    if callable(getattr(made, "predict_one", None)) and callable(getattr(made, "learn_one", None)):
        if not (callable(getattr(made, "act", None)) and callable(getattr(made, "learn", None))):
            try:
                return OnlineClassifier(made, **wrapper)
            except (TypeError, ValueError) as err:
                raise ValueError(f"agent {spec!r} could not be made: {err!r}") from None
    if wrapper:
        names = ", ".join(wrapper)
        raise ValueError(f"agent {spec!r}: {names} is a setting of classifiers only")
    if callable(getattr(made, "act", None)) and callable(getattr(made, "learn", None)):
        return cast(Agent, made)
    raise ValueError(
        f"agent {spec!r} made a {type(made).__name__}, which has neither act and learn "
        "nor predict_one and learn_one"
    )


def agent_factory(spec: str) -> Callable[[int], Agent]:
    """A factory of new agents (taking the run's seed) for ``spec``.

    ``spec`` is a built-in agent's name (any case), ``MODULE:NAME`` for an
    agent class or factory that Python can import (called with ``seed=`` if it
    takes a seed), or ``river:PATH`` for a classifier class of the river
    package (``river:naive_bayes.BernoulliNB``), each with settings in
    parentheses if wanted (``halving(k=2)``, see ``parse_spec``); a label
    before ``=`` is ignored here. A classifier with ``predict_one`` and
    ``learn_one`` is wrapped in ``OnlineClassifier`` (raw values: river's
    BernoulliNB learns the concepts best from those), which takes the settings
    ``one_hot`` and ``default`` that the classifier does not take itself; a
    ``zoolab.batched.BatchedAgent`` class is made for the run's seed alone and
    played through ``zoolab.batched.OneRun``. One
    agent is made here, so that a bad ``spec`` raises ValueError now rather
    than in the middle of a study.
    """
    parsed = parse_spec(spec)
    settings = dict(parsed.settings)
    builtin = AGENTS.get(parsed.target)
    if builtin is not None:
        made = builtin

        if "seed" in settings:
            raise ValueError(
                f"agent {spec!r}: seed is not a setting; each run's seed (--seed, --seeds) "
                "seeds the agent"
            )

        def factory(seed: int) -> Agent:
            try:
                return made(seed, **settings)
            except Exception as err:
                raise ValueError(f"agent {spec!r} could not be made: {err!r}") from None

    else:
        module, colon, path = parsed.target.partition(":")
        if not (colon and module and path):
            raise ValueError(
                f"unknown agent {spec!r} (choose from {', '.join(AGENTS)}, or give MODULE:NAME "
                "or river:PATH)"
            )
        if parsed.target.startswith(RIVER):
            module, _, path = ("river." + path).rpartition(".")
        target = _load(module, path, spec)

        def factory(seed: int) -> Agent:
            return _build(target, seed, spec, settings)

    factory(0)
    return factory


def make_agent(name: str, seed: int = 0) -> Agent:
    """A new agent by its spec (see ``agent_factory``); ``seed`` seeds its own generator."""
    return agent_factory(name)(seed)


def agent_code(spec: str, agent: Any) -> str:
    """A hash of what makes ``agent``, made from the text ``spec``: that text (its settings)
    and the source of the agent's class, of the classifier or learner it wraps, and of the classes
    they derive from. A change to any of them between two parts of a study shows here."""
    digest = hashlib.sha256(parse_spec(spec).text.encode())
    made = [type(agent)]
    for inner in ("classifier", "learner"):  # OnlineClassifier's, OneRun's
        if hasattr(agent, inner):
            made.append(type(getattr(agent, inner)))
    for kind in dict.fromkeys(k for each in made for k in each.__mro__ if k is not object):
        try:
            source = inspect.getsource(kind)
        except (OSError, TypeError):  # compiled, or made at run time: its name only
            source = f"{kind.__module__}.{kind.__qualname__}"
        digest.update(b"\0" + source.encode())
    return digest.hexdigest()[:16]

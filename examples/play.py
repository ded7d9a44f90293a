"""A small agent that plays the zoo loop and prints what it saw.

It keeps, per concept, the features shared by every animal it was told is a member
(learning from its mistakes), and answers 1 when an animal shows all of them.
"""

from __future__ import annotations

import numpy as np
import zoo


def play(env: zoo.Zoo, steps: int) -> tuple[int, list[str]]:
    required: dict[str, int] | None = None  # None: no member seen yet, so answer 0
    mistakes = 0
    seen: list[str] = []
    reward, x = env.action(0)
    for _ in range(steps):
        guess = int(required is not None and all(x.get(k) == v for k, v in required.items()))
        reward, shown = env.action(guess)
        if reward == -1:
            mistakes += 1
            if guess == 0:  # a member we missed: keep only what it shares with the others
                items = dict(shown)
                required = (
                    items
                    if required is None
                    else {k: v for k, v in required.items() if items.get(k) == v}
                )
        else:
            name = env.name()
            if name is not None:
                seen.append(name)
        x = shown
    return mistakes, seen


def main() -> None:
    np.random.seed(0)
    for cls in (zoo.Zoo, zoo.MonsterZoo):
        for concept in ("mammal", "pet"):
            for complete in (True, False):
                env = cls(concept, complete=complete)
                mistakes, seen = play(env, 300)
                mode = "complete" if complete else "incomplete"
                print(
                    f"{cls.__name__:10} {concept:10} {mode:10} mistakes={mistakes:3d}  "
                    f"last animals: {', '.join(seen[-4:])}"
                )


if __name__ == "__main__":
    main()

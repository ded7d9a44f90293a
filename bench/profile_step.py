r"""Steps of one mode, for counting instructions per step under callgrind.

    valgrind --tool=callgrind --callgrind-out-file=/dev/null \
        python bench/profile_step.py Zoo 1 20000

Run it twice with different step counts: the difference of the two totals over the
difference of the counts is the cost of one step, free of start-up.
"""

import sys

import numpy as np
import zoo


def main(argv):
    cls, complete, steps = argv[0], argv[1] == "1", int(argv[2])
    np.random.seed(12345)
    labels = np.random.default_rng(1).integers(0, 2, steps).tolist()
    env = getattr(zoo, cls)("mammal", complete)
    act = env.action
    for y in labels:
        act(y)


if __name__ == "__main__":
    main(sys.argv[1:])

"""Just enough of numpy for zoo, in pure Python: it can be imported again after the
interpreter that imported it has finalised, which numpy itself cannot."""

from . import random

__all__ = ["random"]  # numpy.random, as the module reaches it

"""``python -m zoolab``: the ``zoolab`` command."""

from zoolab.cli import main

raise SystemExit(main())

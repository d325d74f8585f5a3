"""`python -m tavro`: the same command as `tavro`."""

import sys

from tavro._cli import main

sys.exit(main())

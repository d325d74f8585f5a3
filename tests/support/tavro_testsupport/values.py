"""Argument values more than one suite passes to the entry functions."""

import os

# Port 1 of the loopback refuses at once: an accepted URL call ends here.
REFUSED_URL = "http://127.0.0.1:1/x.opus"

# Under AddressSanitizer (tools/dev.py sanitize sets this) resident memory and
# address-space limits say nothing useful.
SANITIZED = os.environ.get("TAVRO_SANITIZED") == "1"


class Truthless:
    """An object whose truth value cannot be had."""

    def __bool__(self):
        raise ZeroDivisionError("no truth value")

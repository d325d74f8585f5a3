"""How the commands write values: times, sizes, gains, tags, and the fields
that may be unknown."""

from __future__ import annotations

import dataclasses
import json
from typing import Any, Callable, Optional, TypeVar

T = TypeVar("T")

UNKNOWN = "unknown"
TAG_DISPLAY_LIMIT = 120


def clock(seconds: float) -> str:
    """h:mm:ss.sss, hours unbounded."""
    millis = int(round(seconds * 1000))
    hours, millis = divmod(millis, 3600_000)
    minutes, millis = divmod(millis, 60_000)
    return f"{hours}:{minutes:02d}:{millis // 1000:02d}.{millis % 1000:03d}"


def known(value: Optional[T], text: Callable[[T], str]) -> str:
    """text(value), or "unknown" for None."""
    return UNKNOWN if value is None else text(value)


def size_text(size: int) -> str:
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if size >= scale:
            return f"{size} bytes ({size / scale:.1f} {unit})"
    return f"{size} bytes"


def bitrate_text(bitrate: int) -> str:
    return f"{bitrate / 1000:.1f} kbit/s"


def gain_text(db: Optional[float]) -> str:
    return "none" if db is None else f"{db:+.2f} dB".replace("+0.00", "0.00")


def tag_text(value: str) -> str:
    value = value.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")
    if len(value) > TAG_DISPLAY_LIMIT:
        return f"{value[:TAG_DISPLAY_LIMIT - 40]}... ({len(value)} characters)"
    return value


def json_value(value: Any) -> Any:
    """A field of tavro.Info as JSON holds it: dataclasses as objects, a
    picture's image bytes as their count (``"size"``)."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        out = {}
        for f in dataclasses.fields(value):
            item = getattr(value, f.name)
            if isinstance(item, bytes):
                out["size"] = len(item)
            else:
                out[f.name] = json_value(item)
        return out
    if isinstance(value, list):
        return [json_value(v) for v in value]
    if isinstance(value, dict):
        return {k: json_value(v) for k, v in value.items()}
    return value


# Fields whose None says "absent" rather than "not known".
ABSENT_FIELDS = ("track_gain", "album_gain", "channel_layout")


def field_text(name: str, value: Any) -> str:
    """One field for --field: JSON for the tags, lists and objects; for None
    the word ``none`` (a gain tag or a layout that is absent) or ``unknown``
    (a value the source cannot tell), which no value of those fields can be."""
    if value is None:
        return "none" if name in ABSENT_FIELDS else UNKNOWN
    if isinstance(value, (dict, list)):
        return json.dumps(json_value(value), ensure_ascii=False)
    return str(value)

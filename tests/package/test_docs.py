"""Every relative link in README.md and docs/*.md names a file or folder of the tree, and, when it
has a #fragment, a heading of that Markdown file (with GitHub's anchors)."""

import pathlib
import re
import urllib.parse

import pytest

from tavro_testsupport import ROOT

PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

_FENCE = re.compile(r"^(```|~~~).*?^\1[ \t]*$", re.S | re.M)
_CODE = re.compile(r"(`+)(?:(?!\1).)+?\1", re.S)
_LINK = re.compile(r"\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
_HEADING = re.compile(r"^#{1,6}[ \t]+(.+?)[ \t#]*$", re.M)


def _prose(text):
    """The text without fenced blocks and code spans, where brackets are not links."""
    return _CODE.sub("", _FENCE.sub("", text))


def anchors(path):
    """The anchors GitHub gives the headings of a Markdown file."""
    seen, found = {}, set()
    for heading in _HEADING.findall(_FENCE.sub("", path.read_text(encoding="utf-8"))):
        slug = re.sub(r"[^\w\- ]", "", heading.replace("`", "").strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def broken_links(page):
    """The relative links of a page whose target or anchor is missing, with the reason."""
    broken = []
    for target in _LINK.findall(_prose(page.read_text(encoding="utf-8"))):
        parts = urllib.parse.urlsplit(target)
        if parts.scheme or parts.netloc:
            continue
        path = (page.parent / urllib.parse.unquote(parts.path)).resolve() if parts.path else page
        if not path.exists():
            broken.append((target, "no such file"))
        elif parts.fragment and (path.suffix != ".md" or parts.fragment not in anchors(path)):
            broken.append((target, "no such heading"))
    return broken


@pytest.mark.parametrize("page", PAGES, ids=[str(p.relative_to(ROOT)) for p in PAGES])
def test_every_relative_link_resolves(page):
    assert broken_links(page) == []


def test_the_checker_finds_missing_files_and_headings(tmp_path):
    (tmp_path / "other.md").write_text("# Crops: `exact=True`\n## Twice\n## Twice\n", encoding="utf-8")
    page = tmp_path / "page.md"
    page.write_text(
        "# Top\n"
        "[a](other.md#crops-exacttrue) [b](other.md#twice-1) [c](#top) [d](https://example.org/x#y)\n"
        "[e](missing.md) [f](other.md#nothing) [g](#twice-2) `[h](inside-code.md)`\n"
        "```\n[i](inside-a-block.md)\n```\n",
        encoding="utf-8")
    assert broken_links(page) == [("missing.md", "no such file"), ("other.md#nothing", "no such heading"),
                                  ("#twice-2", "no such heading")]

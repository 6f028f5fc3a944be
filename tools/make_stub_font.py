#!/usr/bin/python3
"""Writes the small TrueType font of the front-end stub (tests/fixtures/frontend-stub).

The font holds one glyph, a filled square at U+25A0, so that the stub page can show that a
font from the embedded table really loads. Needs Debian's python3-fonttools; run it again only
to change the font, then rename the file's hash part in the stub's style sheet.
"""

import base64
import hashlib
import io
import pathlib
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen


def square(pen, left, bottom, right, top):
    pen.moveTo((left, bottom))
    pen.lineTo((left, top))
    pen.lineTo((right, top))
    pen.lineTo((right, bottom))
    pen.closePath()


def build() -> bytes:
    builder = FontBuilder(1000, isTTF=True)
    builder.setupGlyphOrder([".notdef", "square"])
    builder.setupCharacterMap({0x25A0: "square"})
    glyphs = {}
    for name, box in ((".notdef", (100, 0, 500, 700)), ("square", (100, 0, 700, 600))):
        pen = TTGlyphPen(None)
        square(pen, *box)
        glyphs[name] = pen.glyph()
    builder.setupGlyf(glyphs)
    builder.setupHorizontalMetrics({".notdef": (600, 100), "square": (800, 100)})
    builder.setupHorizontalHeader(ascent=800, descent=-200)
    builder.setupNameTable({"familyName": "ParlixStub", "styleName": "Regular"})
    builder.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    builder.setupPost()
    out = io.BytesIO()
    builder.save(out)
    return out.getvalue()


def main() -> None:
    folder = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(
        __file__).resolve().parent.parent / "tests/fixtures/frontend-stub/assets"
    data = build()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).decode()[:8]
    target = folder / f"ParlixStub-Regular-{digest}.ttf"
    target.write_bytes(data)
    print(target)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Renders asset/lumora.svg into the multi-size program icon asset/lumora.ico.

Needs Debian's python3-pyqt5 and python3-pyqt5.qtsvg. Each size is stored as a PNG image,
which Windows Vista and later read in .ico files.

    /usr/bin/python3 scripts/gen_icon.py [svg] [ico]
"""
import os
import struct
import sys

from PyQt5.QtCore import QBuffer, QByteArray, QIODevice, Qt
from PyQt5.QtGui import QGuiApplication, QImage, QPainter
from PyQt5.QtSvg import QSvgRenderer

SIZES = (16, 24, 32, 48, 64, 128, 256)


def render_png(renderer, size):
    image = QImage(size, size, QImage.Format_ARGB32)
    image.fill(Qt.transparent)
    painter = QPainter(image)
    painter.setRenderHint(QPainter.Antialiasing)
    renderer.render(painter)
    painter.end()
    data = QByteArray()
    buffer = QBuffer(data)
    buffer.open(QIODevice.WriteOnly)
    if not image.save(buffer, "PNG"):
        raise RuntimeError("PNG encoding failed for size %d" % size)
    return bytes(data)


def build_ico(images):
    # ICONDIR, then one ICONDIRENTRY per image, then the image data in the same order.
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for size, png in images:
        dim = 0 if size >= 256 else size  # 0 means 256 in an ICONDIRENTRY
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset)
        blobs += png
        offset += len(png)
    return header + entries + blobs


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    svg = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "asset", "lumora.svg")
    ico = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "asset", "lumora.ico")
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    app = QGuiApplication([])  # noqa: F841 - QPainter on QImage needs a GUI application
    renderer = QSvgRenderer(svg)
    if not renderer.isValid():
        sys.exit("cannot read %s" % svg)
    data = build_ico([(s, render_png(renderer, s)) for s in SIZES])
    tmp = ico + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, ico)
    print("%s: %d sizes, %d bytes" % (ico, len(SIZES), len(data)))


if __name__ == "__main__":
    main()

"""The frames of a generated scene (tools/make_synthetic_scene) as the gaze
estimator takes them, with the scene's camera; the ctypes declarations of
the flat interface's tests.

As a program, writes the frames as binary PGM files for C clients:
    python3 scene_frames.py <scene folder> <output folder> [count]"""

import ctypes
import json
import os
import struct
import sys
import zlib
from ctypes import c_float, c_int32


class ZvIntrinsics(ctypes.Structure):
    _fields_ = [("camera_matrix", c_float * 9), ("distortion", c_float * 5), ("width", c_int32),
                ("height", c_int32), ("reserved", c_int32)]



def read_grey_png(path):
    """Width, height and pixels of an 8-bit grey, non-interlaced PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, compressed = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 0, 0), (path, depth, colour, interlace)
        elif kind == b"IDAT":
            compressed += body
        pos += 12 + length
    raw = zlib.decompress(compressed)
    pixels, previous = bytearray(), bytearray(width)
    for row in range(height):
        kind, line = raw[row * (width + 1)], bytearray(raw[row * (width + 1) + 1:(row + 1) * (width + 1)])
        if kind == 2:
            line = bytearray((x + y) & 0xFF for x, y in zip(line, previous))
        elif kind != 0:
            for i in range(width):
                a = line[i - 1] if i else 0
                b, c = previous[i], previous[i - 1] if i else 0
                if kind == 1:
                    line[i] = (line[i] + a) & 0xFF
                elif kind == 3:
                    line[i] = (line[i] + (a + b) // 2) & 0xFF
                else:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        pixels += line
        previous = line
    return width, height, bytes(pixels)


class Scene:
    """The scene's frames (grey_frames as PGM takes them, frames as BGR for
    the estimator) with its camera."""

    def __init__(self, folder):
        with open(os.path.join(folder, "oracle.json")) as f:
            oracle = json.load(f)
        k = oracle["intrinsics"]
        self.intrinsics = ZvIntrinsics()
        self.intrinsics.camera_matrix[:] = [k["fx"], 0, k["cx"], 0, k["fy"], k["cy"], 0, 0, 1]
        self.intrinsics.width, self.intrinsics.height = k["width"], k["height"]
        # The blink stand-in takes a dark eye for a closed one: the upper
        # half of the grey scale, below row 0, which holds the frame's tag
        # for the landmark script.
        self.grey_frames = []
        for frame in oracle["frames"]:
            width, height, pixels = read_grey_png(os.path.join(folder, frame["image"]))
            self.grey_frames.append((width, height, pixels[:width] + pixels[width:].translate(BRIGHTER)))
        # The gaze network reads colour eyes.
        self.frames = [(width, height, bgr(grey)) for width, height, grey in self.grey_frames]


BRIGHTER = bytes(128 + v // 2 for v in range(256))


def bgr(grey):
    colour = bytearray(3 * len(grey))
    colour[0::3], colour[1::3], colour[2::3] = grey, grey, grey
    return bytes(colour)


def bind(lib, signatures):
    """Declares the zv_ functions a test calls (each returns a status) and
    zv_release_context."""
    for name, argtypes in signatures.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = ctypes.c_int
    lib.zv_release_context.argtypes = [ctypes.c_void_p]
    lib.zv_release_context.restype = None
    return lib


def write_pgm(path, width, height, grey):
    with open(path, "wb") as f:
        f.write(b"P5 %d %d 255\n" % (width, height))
        f.write(grey)


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    scene, out = Scene(sys.argv[1]), sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) == 4 else len(scene.frames)
    os.makedirs(out, exist_ok=True)
    for index, (width, height, grey) in enumerate(scene.grey_frames[:count]):
        write_pgm(os.path.join(out, "frame_%04d.pgm" % index), width, height, grey)

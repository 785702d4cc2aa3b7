"""The module on RGBA arrays and on files, against normweave-batch."""
import os
import pathlib
import struct
import subprocess
import zlib

import numpy as np
import pytest
from PIL import Image

import normweave

SOURCE = os.environ.get("NORMWEAVE_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(SOURCE, "examples")

needs_files = pytest.mark.skipif(not hasattr(normweave, "blend_files"),
                                 reason="blend_files is built only where normweave-batch is")


def batch_tool():
    path = os.environ.get("NORMWEAVE_BATCH_BIN")
    if not path:
        pytest.fail("NORMWEAVE_BATCH_BIN must name the built normweave-batch")
    return path


def write_png(path, pixels):
    """`pixels` (height, width[, channels]) of uint8 or uint16 as a PNG of
    grey, RGB or RGBA, each row unfiltered, with a tEXt chunk."""
    channels = 1 if pixels.ndim == 2 else pixels.shape[2]
    depth = 16 if pixels.dtype == np.uint16 else 8
    colour = {1: 0, 3: 2, 4: 6}[channels]
    height, width = pixels.shape[:2]
    raw = b"".join(b"\0" + row.astype(">u2" if depth == 16 else np.uint8).tobytes()
                   for row in pixels.reshape(height, -1))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                  chunk(b"tEXt", b"Comment\0kept") + chunk(b"IDAT", zlib.compress(raw)) +
                  chunk(b"IEND", b""))


def random_rgba(rng, height, width, dtype):
    top = np.iinfo(dtype).max + 1
    return (rng.integers(0, top, (height, width, 4), dtype=dtype),
            rng.integers(0, top, (height, width), dtype=dtype))


def batch_bytes(tmp_path, normal, height, scale, arguments):
    out = tmp_path / "batch.png"
    subprocess.run([batch_tool(), "-q", "-s", repr(scale)] + arguments +
                   [str(normal), str(height), str(out)], check=True)
    return out.read_bytes()


def test_rgba_blends_red_green_blue_and_keeps_alpha():
    rng = np.random.default_rng(41)
    for dtype in (np.uint8, np.uint16):
        rgba, bump = random_rgba(rng, 13, 11, dtype)
        rgb = np.ascontiguousarray(rgba[:, :, :3])
        for options in ({"tiled": True}, {"edges": "clamp", "green": "up"}):
            result = rgba.copy()
            normweave.blend(result, bump, -2.5, **options)
            expected = rgb.copy()
            normweave.blend(expected, bump, -2.5, **options)
            np.testing.assert_array_equal(result[:, :, :3], expected)
            np.testing.assert_array_equal(result[:, :, 3], rgba[:, :, 3])
        # Heights held in the normal map's own alpha.
        in_alpha = rgba.copy()
        normweave.blend(in_alpha, in_alpha[:, :, 3], 4.0)
        expected = rgb.copy()
        normweave.blend(expected, rgba[:, :, 3].copy(), 4.0)
        np.testing.assert_array_equal(in_alpha[:, :, :3], expected)
        np.testing.assert_array_equal(in_alpha[:, :, 3], rgba[:, :, 3])


def test_rgba_array_holds_the_batchs_pixels(tmp_path):
    rng = np.random.default_rng(43)
    rgba, bump = random_rgba(rng, 24, 19, np.uint8)
    write_png(tmp_path / "n.png", rgba)
    write_png(tmp_path / "h.png", bump)
    batch_bytes(tmp_path, tmp_path / "n.png", tmp_path / "h.png", -3.0, ["--tiled"])
    with Image.open(tmp_path / "batch.png") as out:
        assert out.mode == "RGBA"
        expected = np.array(out)
    normweave.blend(rgba, bump, -3.0, tiled=True)
    np.testing.assert_array_equal(rgba, expected)


def examples(tmp_path):
    return os.path.join(EXAMPLES, "normal.png"), os.path.join(EXAMPLES, "height.png")


def rgba16(tmp_path):
    rng = np.random.default_rng(47)
    rgba, bump = random_rgba(rng, 21, 17, np.uint16)
    write_png(tmp_path / "n16.png", rgba)
    write_png(tmp_path / "h16.png", bump)
    return tmp_path / "n16.png", tmp_path / "h16.png"


def rgba8_with_grey16(tmp_path):
    rng = np.random.default_rng(53)
    rgba, _ = random_rgba(rng, 9, 30, np.uint8)
    write_png(tmp_path / "n8.png", rgba)
    write_png(tmp_path / "h16.png", rng.integers(0, 65536, (9, 30), dtype=np.uint16))
    return str(tmp_path / "n8.png"), str(tmp_path / "h16.png")


# id, inputs, scale, options, normweave-batch's arguments
FILE_JOBS = [
    ("example-tiled", examples, -16.0, {"tiled": True}, ["--tiled"]),
    ("example-up-clamp-16", examples, 2.5, {"green": "up", "edges": "clamp", "depth": 16},
     ["--green=up", "--edges=clamp", "--depth=16"]),
    ("rgba16-to-8", rgba16, -4.0, {"depth": 8, "edges": "wrap"},
     ["--depth=8", "--edges=wrap"]),
    ("rgba8-grey16", rgba8_with_grey16, 7.25, {}, []),
]


@needs_files
@pytest.mark.parametrize("make, scale, options, arguments", [job[1:] for job in FILE_JOBS],
                         ids=[job[0] for job in FILE_JOBS])
def test_blend_files_writes_the_batchs_bytes(tmp_path, make, scale, options, arguments):
    normal, height = make(tmp_path)
    expected = batch_bytes(tmp_path, normal, height, scale, arguments)
    destination = tmp_path / "module.png"
    assert normweave.blend_files(normal, height, destination, scale, **options) is None
    assert destination.read_bytes() == expected


@needs_files
def test_blend_files_in_place_and_the_tools_bytes(tmp_path):
    normal, height = examples(tmp_path)
    tool = os.environ.get("NORMWEAVE_BIN")
    if tool:
        subprocess.run([tool, normal, height, str(tmp_path / "tool.png"), "-16", "tiled"],
                       check=True)
    in_place = tmp_path / "normal.png"
    in_place.write_bytes(pathlib.Path(normal).read_bytes())
    normweave.blend_files(str(in_place), pathlib.Path(height), in_place, -16, tiled=True)
    assert in_place.read_bytes() == batch_bytes(tmp_path, normal, height, -16.0, ["--tiled"])
    if tool:
        assert in_place.read_bytes() == (tmp_path / "tool.png").read_bytes()


BAD_CALLS = [
    ("missing-normal", lambda n, h, d: ((d.parent / "none.png", h, d, 1.0), {}), OSError,
     "none.png: normal map: no such file"),
    ("grey-normal", lambda n, h, d: ((h, h, d, 1.0), {}), OSError,
     "h.png: normal map: .*it takes 8- or 16-bit RGB or RGBA"),
    ("no-folder", lambda n, h, d: ((n, h, d.parent / "none" / "out.png", 1.0), {}), OSError,
     "out.png: cannot write"),
    ("scale-inf", lambda n, h, d: ((n, h, d, float("inf")), {}), ValueError, "finite"),
    ("scale-str", lambda n, h, d: ((n, h, d, "1"), {}), TypeError, "scale must be a real number"),
    ("path-int", lambda n, h, d: ((n, 3, d, 1.0), {}), TypeError,
     "height must be a path .*, not int"),
    ("depth-12", lambda n, h, d: ((n, h, d, 1.0), {"depth": 12}), ValueError,
     "depth must be None, 8 or 16, not 12"),
    ("depth-str", lambda n, h, d: ((n, h, d, 1.0), {"depth": "16"}), TypeError, "not str"),
    ("green-left", lambda n, h, d: ((n, h, d, 1.0), {"green": "left"}), ValueError, "green"),
    ("tiled-clamp", lambda n, h, d: ((n, h, d, 1.0), {"tiled": True, "edges": "clamp"}),
     ValueError, "tiled=True wraps the edges"),
    ("unknown-option", lambda n, h, d: ((n, h, d, 1.0), {"tile": True}), TypeError,
     "unexpected keyword argument 'tile'"),
]


@needs_files
@pytest.mark.parametrize("make, error, message", [case[1:] for case in BAD_CALLS],
                         ids=[case[0] for case in BAD_CALLS])
def test_blend_files_errors_leave_the_destination(tmp_path, make, error, message):
    rng = np.random.default_rng(59)
    rgba, bump = random_rgba(rng, 5, 6, np.uint8)
    write_png(tmp_path / "n.png", rgba)
    write_png(tmp_path / "h.png", bump)
    destination = tmp_path / "out.png"
    destination.write_bytes(b"before")
    arguments, options = make(tmp_path / "n.png", tmp_path / "h.png", destination)
    with pytest.raises(error, match=message):
        normweave.blend_files(*arguments, **options)
    assert destination.read_bytes() == b"before"
    assert sorted(os.listdir(tmp_path)) == ["h.png", "n.png", "out.png"]

"""Tests of the normweave Python module against the normweave tool."""
import fractions
import math
import os
import re
import resource
import shlex
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from PIL import Image

import normweave

SOURCE = os.environ.get("NORMWEAVE_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(SOURCE, "examples")


def tool():
    path = os.environ.get("NORMWEAVE_BIN")
    if not path:
        pytest.fail("NORMWEAVE_BIN must name the built normweave tool")
    return path


def random_pair(rng, height, width):
    normal = rng.integers(0, 256, (height, width, 3), dtype=np.uint8)
    bump = rng.integers(0, 256, (height, width), dtype=np.uint8)
    return normal, bump


def tool_result(tmp_path, scale, tiled):
    """The pixels the tool writes for the example images."""
    out_png = tmp_path / "tool.png"
    command = [tool(), os.path.join(EXAMPLES, "normal.png"), os.path.join(EXAMPLES, "height.png"),
               str(out_png), str(scale)] + (["tiled"] if tiled else [])
    subprocess.run(command, check=True)
    with Image.open(out_png) as out:
        assert out.mode == "RGB"
        return np.array(out)


def blended(normal, bump, scale, tiled=False):
    result = normal.copy()
    normweave.blend(result, bump, scale, tiled)
    return result


def blended_with(normal, bump, scale, **options):
    result = normal.copy()
    normweave.blend(result, bump, scale, **options)
    return result


def test_version_is_the_projects():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as cmake:
        version = re.search(r"project\(normweave VERSION ([0-9.]+)", cmake.read()).group(1)
    assert normweave.__version__ == version


@pytest.mark.parametrize("tiled", [False, True])
@pytest.mark.parametrize("scale", [16, -2.5, float("inf"), float("nan")])
def test_same_pixels_as_the_tool(tmp_path, scale, tiled):
    expected = tool_result(tmp_path, scale, tiled)
    with Image.open(os.path.join(EXAMPLES, "normal.png")) as img:
        normal = np.array(img)
    with Image.open(os.path.join(EXAMPLES, "height.png")) as img:
        bump = np.array(img)
    original, bump_before = normal.copy(), bump.copy()
    assert not np.array_equal(expected, original)

    assert normweave.blend(normal, bump, scale, tiled) is None
    np.testing.assert_array_equal(normal, expected)
    np.testing.assert_array_equal(bump, bump_before)


def test_guide_example_writes_the_tools_pixels(tmp_path):
    with open(os.path.join(SOURCE, "docs", "library.md"), encoding="utf-8") as readme:
        section = readme.read().split("\n## Python\n", 1)[1]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    os.symlink(os.path.abspath(EXAMPLES), tmp_path / "examples")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(normweave.__file__)))
    subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, check=True)
    with Image.open(tmp_path / "out.png") as out:
        written = np.array(out)
    with Image.open(os.path.join(SOURCE, "docs", "result.png")) as example:
        np.testing.assert_array_equal(written, np.array(example))
    np.testing.assert_array_equal(written, tool_result(tmp_path, -16, True))


def test_guide_sixteen_bit_example_round_trips(tmp_path):
    try:
        import cv2  # pylint: disable=import-outside-toplevel
    except ImportError:
        pytest.skip("OpenCV's Python bindings are not installed (Debian: python3-opencv): "
                    "the library guide's 16-bit example is not run")
    with open(os.path.join(SOURCE, "docs", "library.md"), encoding="utf-8") as readme:
        section = readme.read().split("\n## Python\n", 1)[1]
    code = section.split("```python\n")[2].split("```", 1)[0]
    rng = np.random.default_rng(29)
    normal, bump = random_maps(rng, 37, 53, np.uint16, np.uint16)
    assert cv2.imwrite(str(tmp_path / "rock_normal16.png"), np.ascontiguousarray(normal[:, :, ::-1]))
    assert cv2.imwrite(str(tmp_path / "rock_height16.png"), bump)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(normweave.__file__)))
    subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, check=True)
    out = cv2.imread(str(tmp_path / "rock_out16.png"), cv2.IMREAD_UNCHANGED)
    assert out.dtype == np.uint16 and out.shape == normal.shape
    expected = normal.copy()
    normweave.blend(expected, bump, -2.5, tiled=True, green="up")
    np.testing.assert_array_equal(out[:, :, ::-1], expected)


def documented_comparison():
    """The command that compares two results by their pixels, as the manual
    page gives it."""
    with open(os.path.join(SOURCE, "docs", "normweave.1"), encoding="utf-8") as page:
        blocks = re.findall(r"^\.EX\n(.*?)^\.EE", page.read(), re.S | re.M)
    from_page = [block.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\")
                 for block in blocks if "array_equal" in block]
    assert len(from_page) == 1
    return from_page[0]


def test_documented_comparison_tells_pixels_apart_not_bytes(tmp_path):
    command = documented_comparison()
    assert command.startswith("python3 ")
    # The python3 that has numpy and Pillow, whatever python3 the PATH finds.
    command = shlex.quote(sys.executable) + command[len("python3"):]
    pixels = tool_result(tmp_path, 16, True)
    shutil.copy(tmp_path / "tool.png", tmp_path / "first.png")

    def compare(second):
        second.save(tmp_path / "second.png", compress_level=1)
        return subprocess.run(["/bin/sh", "-c", command], cwd=tmp_path, capture_output=True,
                              text=True, check=False)

    same = compare(Image.fromarray(pixels))
    assert (tmp_path / "first.png").read_bytes() != (tmp_path / "second.png").read_bytes()
    assert (same.returncode, same.stdout) == (0, "same pixels\n"), same.stderr
    changed = pixels.copy()
    changed[100, 100, 1] ^= 1
    for second in (changed, pixels[:, :-1]):
        differ = compare(Image.fromarray(second))
        assert (differ.returncode, differ.stdout) == (1, ""), differ.stderr


def read_only(array):
    view = array.view()
    view.flags.writeable = False
    return view


def unaligned(array):
    """A C-contiguous copy of `array` that starts one byte past an aligned address."""
    raw = np.zeros(array.nbytes + 1, np.uint8)
    view = np.frombuffer(raw.data, array.dtype, array.size, 1).reshape(array.shape)
    view[...] = array
    return view


BAD_INPUTS = [
    # id, (normal, bump) -> (normal argument, bump argument, scale[, options]), exception, message
    ("normal-list", lambda n, b: (n.tolist(), b, 1.0), TypeError, "normal must be a numpy.ndarray"),
    ("normal-float", lambda n, b: (n.astype(np.float64), b, 1.0), TypeError,
     r"normal must have dtype uint8 or uint16 \(in native byte order\), not float64$"),
    ("normal-int8", lambda n, b: (n.view(np.int8), b, 1.0), TypeError,
     "normal must have dtype uint8 or uint16"),
    ("normal-int16", lambda n, b: (n.astype(np.int16), b, 1.0), TypeError, "not int16$"),
    ("normal-uint32", lambda n, b: (n.astype(np.uint32), b, 1.0), TypeError, "not uint32$"),
    ("normal-big-endian", lambda n, b: (n.astype(">u2"), b, 1.0), TypeError,
     r"uint16 \(in native byte order\), not >u2$"),
    ("normal-2d", lambda n, b: (n.reshape(n.shape[0], -1), b, 1.0), TypeError,
     "normal must have 3 dimensions"),
    ("bump-none", lambda n, b: (n, None, 1.0), TypeError, "bump must be a numpy.ndarray"),
    ("bump-uint32", lambda n, b: (n, b.astype(np.uint32), 1.0), TypeError,
     "bump must have dtype uint8 or uint16 .*, not uint32$"),
    ("bump-float16", lambda n, b: (n, b.astype(np.float16), 1.0), TypeError, "not float16$"),
    ("bump-big-endian", lambda n, b: (n, b.astype(">u2"), 1.0), TypeError, "not >u2$"),
    ("bump-3d", lambda n, b: (n, b[:, :, None], 1.0), TypeError, "bump must have 2 dimensions"),
    ("scale-str", lambda n, b: (n, b, "2.5"), TypeError, "scale must be a real number.*str"),
    ("scale-none", lambda n, b: (n, b, None), TypeError, "scale must be a real number"),
    ("scale-bool", lambda n, b: (n, b, True), TypeError, "scale must be a real number.*bool"),
    ("scale-complex", lambda n, b: (n, b, 1j), TypeError, "scale must be a real number"),
    ("scale-array", lambda n, b: (n, b, np.array([2.5])), TypeError, "scale must be a real number"),
    ("last-axis-5", lambda n, b: (np.zeros(n.shape[:2] + (5,), np.uint8), b, 1.0), ValueError,
     r"last axis must have length 3 \(red, green, blue\) or 4 \(and alpha\), not 5"),
    ("bump-taller", lambda n, b: (n, np.zeros((n.shape[0] + 1, n.shape[1]), np.uint8), 1.0),
     ValueError, "must be the same size"),
    ("bump-transposed", lambda n, b: (n, np.ascontiguousarray(b.T), 1.0), ValueError,
     "normal is 5 x 4 pixels but bump is 4 x 5"),
    ("normal-strided", lambda n, b: (n[:, ::2], b[:, ::2], 1.0), ValueError, "C-contiguous"),
    ("normal-fortran", lambda n, b: (np.asfortranarray(n), b, 1.0), ValueError, "C-contiguous"),
    ("normal-read-only", lambda n, b: (read_only(n), b, 1.0), ValueError,
     r"normal is read-only \(numpy.asarray\(Image.open\(...\)\) gives such an array\); "
     r"numpy.array\(...\) makes a writable copy"),
    ("normal-from-pillow", lambda n, b: (np.asarray(Image.fromarray(n)), b, 1.0), ValueError,
     "normal is read-only"),
    ("tiled-str", lambda n, b: (n, b, 1.0, {"tiled": "yes"}), TypeError,
     "tiled must be True or False, not str"),
    ("tiled-float", lambda n, b: (n, b, 1.0, {"tiled": 1.0}), TypeError,
     "tiled must be True or False, not float"),
    ("normal-uint16-unaligned", lambda n, b: (unaligned(n.astype(np.uint16)), b, 1.0), ValueError,
     "aligned"),
    ("green-left", lambda n, b: (n, b, 1.0, {"green": "left"}), ValueError,
     "green must be \"down\" or \"up\", not 'left'"),
    ("green-capital", lambda n, b: (n, b, 1.0, {"green": "Up"}), ValueError, "not 'Up'"),
    ("green-none", lambda n, b: (n, b, 1.0, {"green": None}), TypeError,
     "green must be .*, not NoneType"),
    ("green-bool", lambda n, b: (n, b, 1.0, {"green": True}), TypeError, "not bool"),
    ("edges-mirror", lambda n, b: (n, b, 1.0, {"edges": "mirror"}), ValueError,
     "edges must be \"tilt\", \"wrap\" or \"clamp\", not 'mirror'"),
    ("edges-bool", lambda n, b: (n, b, 1.0, {"edges": True}), TypeError, "edges must be .*, not bool"),
    ("edges-clamp-tiled", lambda n, b: (n, b, 1.0, {"tiled": True, "edges": "clamp"}), ValueError,
     "tiled=True wraps the edges; it cannot be combined with edges='clamp'"),
]


@pytest.mark.parametrize("make, error, message", [case[1:] for case in BAD_INPUTS],
                         ids=[case[0] for case in BAD_INPUTS])
def test_bad_inputs_raise_and_leave_normal_untouched(make, error, message):
    rng = np.random.default_rng(7)
    base, bump = random_pair(rng, 4, 5)
    normal_arg, bump_arg, scale, *options = make(base, bump)
    before = base.copy()
    arg_before = normal_arg.copy() if isinstance(normal_arg, np.ndarray) else None
    with pytest.raises(error, match=message):
        normweave.blend(normal_arg, bump_arg, scale, **(options[0] if options else {}))
    np.testing.assert_array_equal(base, before)
    if arg_before is not None:
        np.testing.assert_array_equal(normal_arg, arg_before)


def test_scale_forms():
    rng = np.random.default_rng(11)
    normal, bump = random_pair(rng, 6, 7)
    at_2_5 = blended(normal, bump, 2.5, True)
    for scale in (np.float64(2.5), np.float32(2.5), fractions.Fraction(5, 2)):
        np.testing.assert_array_equal(blended(normal, bump, scale, True), at_2_5)
    np.testing.assert_array_equal(blended(normal, bump, np.int64(-3)), blended(normal, bump, -3.0))
    # An int beyond any double is an infinity, as the tool reads such digits.
    for big, inf in ((10**400, float("inf")), (-10**400, float("-inf"))):
        np.testing.assert_array_equal(blended(normal, bump, big), blended(normal, bump, inf))
    assert not blended(normal, bump, 10**400).any()


def test_tiled_takes_bools_and_what_it_took_before():
    rng = np.random.default_rng(13)
    normal, bump = random_pair(rng, 5, 6)
    assert not np.array_equal(blended(normal, bump, 8.0, True), blended(normal, bump, 8.0, False))
    # numpy's bools, and the ints and None that scripts may pass for a flag.
    for flag, same in ((np.bool_(True), True), (np.bool_(False), False), (1, True), (0, False),
                       (None, False)):
        np.testing.assert_array_equal(blended(normal, bump, 8.0, flag),
                                      blended(normal, bump, 8.0, same))


def test_edges_clamp_keeps_a_flat_bump_flat_and_tiled_is_wrap():
    rng = np.random.default_rng(23)
    normal, bump = random_pair(rng, 5, 6)
    np.testing.assert_array_equal(blended(normal, bump, 8.0, True),
                                  blended_with(normal, bump, 8.0, edges="wrap"))
    flat = np.full((5, 6, 3), (128, 128, 255), np.uint8)
    result = blended_with(flat, np.full((5, 6), 90, np.uint8), 8.0, edges="clamp")
    assert (result == (127, 127, 254)).all()
    # Tilted edges lean the top row and left column, whatever the scale.
    assert not (blended_with(flat, np.full((5, 6), 90, np.uint8), 8.0) == (127, 127, 254)).all()
    for green, expected in (("down", (0, 0, 0)), ("up", (0, 255, 0))):
        result = blended_with(flat, bump, math.nan, edges="clamp", green=green)
        assert (result == expected).all()


def plain_pass(normal, bump, scale, edges="tilt", green="down"):
    """The pass pixel by pixel with Python's math, that is the C library's acos,
    cos and sqrt, in the steps and order normweave/blend.h gives: a reference
    for every depth written apart from the library's own."""
    def acos(u):
        return math.acos(u) if -1 <= u <= 1 else math.nan

    def cos(t):
        return math.cos(t) if math.isfinite(t) else math.nan

    def normalize(v):
        length = math.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])
        if length == 0:
            return v
        r = 1 / length
        return [v[0] * r, v[1] * r, v[2] * r]

    height_step = 1 / 255 if bump.dtype == np.uint8 else 1 / 65535
    top = 255 if normal.dtype == np.uint8 else 65535
    decode_step, half = 2 / top, top / 2

    def slope(dx, dy, diff):
        v = normalize([float(dx), float(dy), diff * height_step * scale])
        s = -v[2]
        return normalize([v[0] * s, s * v[1], math.sqrt(v[1] * v[1] + v[0] * v[0])])

    def quantize(c):
        if math.isnan(c):
            return 0
        return int(min(max(math.floor((c + 1) * half), 0), top))

    flat_xy, flat_z = math.acos(0.0), math.acos(1.0)
    rows, columns = bump.shape
    result = normal.copy()
    for y in range(rows):
        for x in range(columns):
            c0 = int(bump[y, x])
            acc = [0.0, 0.0, 1.0]
            for dy in (-1, 0):
                for dx in (-1, 0):
                    if ((dy < 0 and y == 0) or (dx < 0 and x == 0)) and edges == "tilt":
                        acc = [acc[0] + dx, acc[1] + dy, acc[2]]
                        continue
                    if edges == "wrap":
                        row, column = (y + dy) % rows, (x + dx) % columns
                    else:
                        row, column = max(y + dy, 0), max(x + dx, 0)
                    t = slope(dx, dy, c0 - int(bump[row, column]))
                    acc = [acc[0] + t[0], acc[1] + t[1], acc[2] + t[2]]
            b = normalize(acc)
            r, g, blue = (int(c) for c in normal[y, x])
            if green == "up":
                g = top - g
            m = normalize([r * decode_step - 1, g * decode_step - 1, blue * decode_step - 1])
            o = normalize([cos(acos(b[0]) - flat_xy + acos(m[0])),
                           cos(acos(b[1]) - flat_xy + acos(m[1])),
                           cos(acos(b[2]) - flat_z + acos(m[2]))])
            out = [quantize(c) for c in o]
            if green == "up":
                out[1] = top - out[1]
            result[y, x] = out
    return result


DEPTHS = [(np.uint8, np.uint8), (np.uint16, np.uint8), (np.uint8, np.uint16),
          (np.uint16, np.uint16)]
DEPTH_IDS = ["8-bit", "16-bit-bump", "16-bit-normal", "16-bit"]


def random_maps(rng, height, width, normal_type, bump_type):
    normal = rng.integers(0, np.iinfo(normal_type).max + 1, (height, width, 3), dtype=normal_type)
    bump = rng.integers(0, np.iinfo(bump_type).max + 1, (height, width), dtype=bump_type)
    # The extremes of the height differences, -max and max.
    bump.flat[:2] = 0, np.iinfo(bump_type).max
    return normal, bump


@pytest.mark.parametrize("bump_type, normal_type", DEPTHS, ids=DEPTH_IDS)
def test_every_depth_matches_the_plain_pass(bump_type, normal_type):
    rng = np.random.default_rng(17)
    scales = [0.0, 1e-300, -1e-300, 2.5, -40.0, 1e300, -1e300, math.inf, -math.inf, math.nan]
    for height, width in ((1, 1), (3, 5), (6, 4)):
        normal, bump = random_maps(rng, height, width, normal_type, bump_type)
        for scale in scales:
            for edges in ("tilt", "wrap", "clamp"):
                for green in ("down", "up"):
                    result = normal.copy()
                    normweave.blend(result, bump, scale, edges=edges, green=green)
                    assert result.dtype == normal_type
                    np.testing.assert_array_equal(
                        result, plain_pass(normal, bump, scale, edges, green),
                        err_msg=f"{height}x{width} scale {scale} edges {edges} green {green}")


@pytest.mark.parametrize("bump_type, normal_type", DEPTHS, ids=DEPTH_IDS)
def test_green_up_is_flip_blend_flip(bump_type, normal_type):
    rng = np.random.default_rng(19)
    normal, bump = random_maps(rng, 33, 41, normal_type, bump_type)
    top = np.iinfo(normal_type).max
    for scale in (2.5, -16.0, math.nan):
        flipped = normal.copy()
        flipped[:, :, 1] = top - flipped[:, :, 1]
        normweave.blend(flipped, bump, scale, True)
        flipped[:, :, 1] = top - flipped[:, :, 1]
        up = normal.copy()
        normweave.blend(up, bump, scale, True, green="up")
        np.testing.assert_array_equal(up, flipped)
    down = normal.copy()
    normweave.blend(down, bump, 2.5, green="down")
    np.testing.assert_array_equal(down, blended(normal, bump, 2.5))


def test_sixteen_bit_bump_layouts_give_the_same_result():
    rng = np.random.default_rng(23)
    normal, bump = random_maps(rng, 9, 8, np.uint16, np.uint16)
    expected = blended(normal, bump, 4.0, True)
    wide = np.zeros((9, 8, 2), np.uint16)
    wide[:, :, 0] = bump
    np.testing.assert_array_equal(blended(normal, wide[:, :, 0], 4.0, True), expected)
    flipped = np.ascontiguousarray(bump[::-1])[::-1]
    np.testing.assert_array_equal(blended(normal, flipped, 4.0, True), expected)
    np.testing.assert_array_equal(blended(normal, unaligned(bump), 4.0, True), expected)
    # A 16-bit bump that is a view of normal's own components.
    aliased = normal.copy()
    bump_view = aliased.reshape(9, 24)[:, :8]
    expected_aliased = blended(aliased, bump_view.copy(), 4.0, True)
    normweave.blend(aliased, bump_view, 4.0, True)
    np.testing.assert_array_equal(aliased, expected_aliased)


def test_bump_layouts_give_the_same_result():
    rng = np.random.default_rng(3)
    normal, bump = random_pair(rng, 9, 8)
    expected = blended(normal, bump, 4.0, True)

    wide = np.zeros((9, 8, 2), np.uint8)
    wide[:, :, 0] = bump
    np.testing.assert_array_equal(blended(normal, wide[:, :, 0], 4.0, True), expected)
    flipped = np.ascontiguousarray(bump[::-1])[::-1]
    np.testing.assert_array_equal(blended(normal, flipped, 4.0, True), expected)
    padded = np.zeros((9, 16), np.uint8)
    padded[:, :8] = bump
    np.testing.assert_array_equal(blended(normal, padded[:, :8], 4.0, True), expected)

    # A bump that is a view of normal's own bytes is read as it was before the pass.
    aliased = normal.copy()
    bump_view = aliased.reshape(9, 24)[:, :8]
    expected_aliased = blended(aliased, bump_view.copy(), 4.0, True)
    normweave.blend(aliased, bump_view, 4.0, True)
    np.testing.assert_array_equal(aliased, expected_aliased)


def test_empty_image_is_left_alone():
    normal = np.zeros((0, 4, 3), np.uint8)
    normweave.blend(normal, np.zeros((0, 4), np.uint8), 1.0)
    assert normal.shape == (0, 4, 3)


def test_other_threads_run_during_the_pass():
    # With a long switch interval the counting thread can only run while this
    # thread lets go of the GIL of its own accord; the counting thread lets go
    # at every sleep(0). So the count moves during a blend call only if the
    # call releases the GIL. The OS may still not schedule the counter within
    # one pass, so a few passes are tried.
    rng = np.random.default_rng(5)
    normal, bump = random_pair(rng, 2048, 2048)
    count = 0
    started = threading.Event()
    stop = False

    def counter():
        nonlocal count
        while not stop:
            count += 1
            started.set()
            time.sleep(0)

    interval = sys.getswitchinterval()
    thread = threading.Thread(target=counter)
    thread.start()
    try:
        started.wait()
        sys.setswitchinterval(30)
        advanced = []
        for _ in range(10):
            before = count
            normweave.blend(normal, bump, 2.5, True)
            advanced.append(count - before)
            if advanced[-1] > 0:
                break
    finally:
        sys.setswitchinterval(interval)
        stop = True
        thread.join()
    assert advanced[-1] > 0, advanced


# Run in a child python: each trial lowers the address-space limit to `room`
# bytes above what the process maps by then, blends a copy of the image
# and raises the limit again before it looks at the result.
MEMORY_SWEEP = r"""
import resource
import sys

import numpy as np

import normweave

def mapped():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()

rng = np.random.default_rng(13)
normal = rng.integers(0, 256, (256, 256, 3), dtype=np.uint8)
bump = rng.integers(0, 256, (256, 256), dtype=np.uint8)
expected = normal.copy()
normweave.blend(expected, bump, 2.5, True)
unlimited = resource.getrlimit(resource.RLIMIT_AS)
for room in range(0, int(sys.argv[1]), int(sys.argv[2])):
    trial = normal.copy()
    limited = (mapped() + room, unlimited[1])
    resource.setrlimit(resource.RLIMIT_AS, limited)
    try:
        normweave.blend(trial, bump, 2.5, True)
        outcome = "blended"
    except MemoryError:
        outcome = "MemoryError"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, unlimited)
    state = ("untouched" if np.array_equal(trial, normal)
             else "expected" if np.array_equal(trial, expected) else "other")
    print(room, outcome, state, flush=True)
"""


def test_out_of_memory_raises_memory_error_and_leaves_normal_untouched():
    # 256 x 256 pixels take two threads, and the child's 256 KiB stack limit
    # sizes the second one's stack: the sweep, in steps of 8 KiB, runs from
    # no room at all past what the tables, memos and stack of both need.
    most, step = 2 * 1024 * 1024, 8 * 1024

    def small_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (256 * 1024, resource.RLIM_INFINITY))

    # glibc's malloc is told to map every block of 4 KiB or more on its own
    # and unmap it when freed, and to keep one arena for all threads (another
    # thread's arena reserves 64 MiB that it can hand out under any limit), so
    # that a trial finds no room left behind by an earlier one.
    tunables = ("glibc.malloc.mmap_threshold=4096:glibc.malloc.top_pad=0:"
                "glibc.malloc.arena_max=1")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(normweave.__file__)),
               GLIBC_TUNABLES=tunables, OPENBLAS_NUM_THREADS="1")
    child = subprocess.run([sys.executable, "-c", MEMORY_SWEEP, str(most), str(step)],
                           env=env, preexec_fn=small_stack, capture_output=True, text=True,
                           check=False)
    assert child.returncode == 0, (child.returncode, child.stdout[-2000:], child.stderr[-2000:])
    trials = [line.split() for line in child.stdout.splitlines()]
    assert len(trials) == most // step
    for room, outcome, state in trials:
        assert (outcome, state) in (("blended", "expected"), ("MemoryError", "untouched")), room
    outcomes = [outcome for _, outcome, _ in trials]
    assert outcomes[0] == "MemoryError" and outcomes[-1] == "blended", outcomes

"""Tests of the normweave Python module against the normweave tool."""
import fractions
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


def test_readme_example_writes_the_tools_pixels(tmp_path):
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
        section = readme.read().split("\n## Python\n", 1)[1]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    os.symlink(os.path.abspath(EXAMPLES), tmp_path / "examples")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(normweave.__file__)))
    subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, check=True)
    with Image.open(tmp_path / "out.png") as out:
        np.testing.assert_array_equal(np.array(out), tool_result(tmp_path, 16, True))


def documented_comparisons():
    """The command that compares two results by their pixels, as the README and
    the manual page give it."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
        blocks = re.findall(r"```sh\n(.*?)```", readme.read(), re.S)
    from_readme = [block for block in blocks if "array_equal" in block]
    with open(os.path.join(SOURCE, "docs", "normweave.1"), encoding="utf-8") as page:
        blocks = re.findall(r"^\.EX\n(.*?)^\.EE", page.read(), re.S | re.M)
    from_page = [block.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\")
                 for block in blocks if "array_equal" in block]
    assert len(from_readme) == 1 and len(from_page) == 1
    return {"README": from_readme[0], "manual page": from_page[0]}


@pytest.mark.parametrize("where", ["README", "manual page"])
def test_documented_comparison_tells_pixels_apart_not_bytes(tmp_path, where):
    command = documented_comparisons()[where]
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


BAD_INPUTS = [
    # id, (normal, bump) -> (normal argument, bump argument, scale[, tiled]), exception, message
    ("normal-list", lambda n, b: (n.tolist(), b, 1.0), TypeError, "normal must be a numpy.ndarray"),
    ("normal-float", lambda n, b: (n.astype(np.float64), b, 1.0), TypeError,
     "normal must have dtype uint8, not float64"),
    ("normal-int8", lambda n, b: (n.view(np.int8), b, 1.0), TypeError, "normal must have dtype uint8"),
    ("normal-2d", lambda n, b: (n.reshape(n.shape[0], -1), b, 1.0), TypeError,
     "normal must have 3 dimensions"),
    ("bump-none", lambda n, b: (n, None, 1.0), TypeError, "bump must be a numpy.ndarray"),
    ("bump-uint16", lambda n, b: (n, b.astype(np.uint16), 1.0), TypeError,
     "bump must have dtype uint8, not uint16"),
    ("bump-3d", lambda n, b: (n, b[:, :, None], 1.0), TypeError, "bump must have 2 dimensions"),
    ("scale-str", lambda n, b: (n, b, "2.5"), TypeError, "scale must be a real number.*str"),
    ("scale-none", lambda n, b: (n, b, None), TypeError, "scale must be a real number"),
    ("scale-bool", lambda n, b: (n, b, True), TypeError, "scale must be a real number.*bool"),
    ("scale-complex", lambda n, b: (n, b, 1j), TypeError, "scale must be a real number"),
    ("scale-array", lambda n, b: (n, b, np.array([2.5])), TypeError, "scale must be a real number"),
    ("last-axis-4", lambda n, b: (np.zeros(n.shape[:2] + (4,), np.uint8), b, 1.0), ValueError,
     "last axis must have length 3"),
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
    ("tiled-str", lambda n, b: (n, b, 1.0, "yes"), TypeError, "tiled must be True or False, not str"),
    ("tiled-float", lambda n, b: (n, b, 1.0, 1.0), TypeError, "tiled must be True or False, not float"),
]


@pytest.mark.parametrize("make, error, message", [case[1:] for case in BAD_INPUTS],
                         ids=[case[0] for case in BAD_INPUTS])
def test_bad_inputs_raise_and_leave_normal_untouched(make, error, message):
    rng = np.random.default_rng(7)
    base, bump = random_pair(rng, 4, 5)
    args = make(base, bump)
    normal_arg = args[0]
    before = base.copy()
    arg_before = normal_arg.copy() if isinstance(normal_arg, np.ndarray) else None
    with pytest.raises(error, match=message):
        normweave.blend(*args)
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

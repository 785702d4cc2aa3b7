"""The normal-map operations of the normweave module against a numpy reference
of their definitions, in the same double arithmetic and order."""
import sys
import threading
import time

import numpy as np
import pytest

import normweave


def top(dtype):
    return float(np.iinfo(dtype).max)


def dec(c, m):
    return c.astype(np.float64) * (2.0 / m) - 1.0


def enc(v, m, dtype):
    return np.clip(np.floor((v + 1.0) * (m / 2.0) + 0.5), 0, m).astype(dtype)


def unit(x, y, z):
    length = np.sqrt((x * x + y * y) + z * z)
    zero = length == 0
    safe = np.where(zero, 1.0, length)
    return (np.where(zero, 0.0, x / safe), np.where(zero, 0.0, y / safe),
            np.where(zero, 1.0, z / safe))


def read(normal, up):
    m = top(normal.dtype)
    g = normal[..., 1].astype(np.float64)
    return dec(normal[..., 0], m), dec(m - g if up else g, m), dec(normal[..., 2], m)


def write(v, up, like, channels):
    m = top(like.dtype)
    out = np.empty(like.shape[:2] + (channels,), like.dtype)
    out[..., 0] = enc(v[0], m, like.dtype)
    g = enc(v[1], m, like.dtype)
    out[..., 1] = (m - g).astype(like.dtype) if up else g
    out[..., 2] = enc(v[2], m, like.dtype)
    if channels == 4:
        out[..., 3] = like[..., 3]
    return out


def counts(v, m):
    length = np.sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])
    return {"off_unit": int(np.count_nonzero(np.abs(length - 1.0) > 4.0 / m)),
            "negative_z": int(np.count_nonzero(v[2] < 0))}


def random_normals(seed, shape, dtype):
    return np.random.default_rng(seed).integers(0, int(top(dtype)) + 1, shape, dtype=dtype)


DEPTHS_AND_CHANNELS = [(np.uint8, 3), (np.uint8, 4), (np.uint16, 3), (np.uint16, 4)]


@pytest.mark.parametrize("green", ["down", "up"])
@pytest.mark.parametrize("dtype,channels", DEPTHS_AND_CHANNELS)
def test_renormalize_matches_reference(dtype, channels, green):
    normal = random_normals(1, (37, 53, channels), dtype)
    up = green == "up"
    v = read(normal, up)
    result, found = normweave.renormalize(normal, green=green, validate=True)
    np.testing.assert_array_equal(result, write(unit(*v), up, normal, channels))
    assert found == counts(v, top(dtype))
    assert isinstance(normweave.renormalize(normal), np.ndarray)


@pytest.mark.parametrize("dtype,channels", DEPTHS_AND_CHANNELS)
def test_flip_green_changes_green_alone(dtype, channels):
    normal = random_normals(2, (20, 30, channels), dtype)
    result, found = normweave.flip_green(normal, validate=True)
    expected = normal.copy()
    expected[..., 1] = top(dtype) - normal[..., 1]
    np.testing.assert_array_equal(result, expected)
    assert found == counts(read(normal, False), top(dtype))


def reconstructed(normal, xy, up):
    m = top(normal.dtype)
    xs = normal[..., 3] if xy == "ag" else normal[..., 0]
    ys = normal[..., 1]
    x = dec(xs, m)
    y = dec(m - ys.astype(np.float64) if up else ys, m)
    s = (1.0 - x * x) - y * y
    inside = s >= 0
    length = np.sqrt(x * x + y * y)
    channels = 3 if xy == "ag" else normal.shape[2]
    out = write((x / length, y / length, np.zeros_like(x)), up, normal, channels)
    out[..., 0] = np.where(inside, xs, out[..., 0])
    out[..., 1] = np.where(inside, ys, out[..., 1])
    out[..., 2] = np.where(inside, enc(np.sqrt(np.where(inside, s, 0)), m, normal.dtype),
                           out[..., 2])
    return out


@pytest.mark.parametrize("green", ["down", "up"])
@pytest.mark.parametrize("xy", ["rg", "ag"])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_reconstruct_z_matches_reference(dtype, xy, green):
    normal = random_normals(3, (41, 29, 4), dtype)
    # Half the pixels near the centre, where s >= 0.
    m = int(top(dtype))
    normal[::2, :, [0, 1, 3]] = normal[::2, :, [0, 1, 3]] // 3 + m // 3
    with np.errstate(invalid="ignore", divide="ignore"):
        expected = reconstructed(normal, xy, green == "up")
    result, found = normweave.reconstruct_z(normal, xy=xy, green=green, validate=True)
    np.testing.assert_array_equal(result, expected)
    assert found == counts(read(normal, green == "up"), top(dtype))


def detailed(base, detail, method, up):
    x1, y1, z1 = read(base, up)
    x2, y2, z2 = read(detail, up)
    if method == "whiteout":
        v = unit(x1 + x2, y1 + y2, z1 * z2)
    elif method == "udn":
        v = unit(x1 + x2, y1 + y2, z1)
    else:
        tx, ty, tz = x1, y1, z1 + 1
        ux, uy, uz = -x2, -y2, z2
        k = (tx * ux + ty * uy) + tz * uz
        v = unit(tx * k - ux * tz, ty * k - uy * tz, tz * k - uz * tz)
    return write(v, up, base, base.shape[2])


@pytest.mark.parametrize("green", ["down", "up"])
@pytest.mark.parametrize("method", ["whiteout", "udn", "rnm"])
@pytest.mark.parametrize("dtype,channels", DEPTHS_AND_CHANNELS)
def test_detail_matches_reference(dtype, channels, method, green):
    base = random_normals(4, (33, 47, channels), dtype)
    detail = random_normals(5, (33, 47, 7 - channels), dtype)
    up = green == "up"
    result, found = normweave.detail(base, detail, method=method, green=green, validate=True)
    np.testing.assert_array_equal(result, detailed(base, detail, method, up))
    a, b = counts(read(base, up), top(dtype)), counts(read(detail, up), top(dtype))
    assert found == {key: a[key] + b[key] for key in a}


def from_heights(height, scale, kernel, edges, green, dtype):
    h = height.astype(np.float64) / top(height.dtype)
    padded = np.pad(h, 1, mode="wrap" if edges == "wrap" else "edge")

    def at(di, dj):  # h(i + di, j + dj) for every pixel
        rows, cols = h.shape
        return padded[1 + dj:1 + dj + rows, 1 + di:1 + di + cols]

    if kernel == "central":
        gx = (at(1, 0) - at(-1, 0)) * 0.5
        gy = (at(0, 1) - at(0, -1)) * 0.5
    else:
        a, b, f = (1.0, 2.0, 0.125) if kernel == "sobel" else (3.0, 10.0, 0.03125)
        gx = (((a * at(1, -1) + b * at(1, 0)) + a * at(1, 1))
              - ((a * at(-1, -1) + b * at(-1, 0)) + a * at(-1, 1))) * f
        gy = (((a * at(-1, 1) + b * at(0, 1)) + a * at(1, 1))
              - ((a * at(-1, -1) + b * at(0, -1)) + a * at(1, -1))) * f
    y = scale * gy if green == "up" else -scale * gy
    v = unit(-scale * gx, y, np.ones_like(gx))
    m = top(dtype)
    return np.stack([enc(c, m, dtype) for c in v], axis=-1)


@pytest.mark.parametrize("green", ["down", "up"])
@pytest.mark.parametrize("edges", ["clamp", "wrap"])
@pytest.mark.parametrize("kernel", ["central", "sobel", "scharr"])
@pytest.mark.parametrize("dtype,out", [(np.uint8, None), (np.uint16, None),
                                       (np.uint8, np.uint16), (np.uint16, np.uint8)])
def test_from_height_matches_reference(dtype, out, kernel, edges, green):
    height = random_normals(6, (23, 31), dtype)
    result_dtype = out or dtype
    result, found = normweave.from_height(height, 2.5, kernel=kernel, edges=edges, green=green,
                                          dtype=out, validate=True)
    expected = from_heights(height, 2.5, kernel, edges, green, result_dtype)
    assert result.dtype == result_dtype
    np.testing.assert_array_equal(result, expected)
    assert found == counts(read(expected, green == "up"), top(result_dtype))


def test_inputs_need_not_be_contiguous_and_are_left_alone():
    normal = random_normals(7, (30, 40, 4), np.uint8)
    view = normal[::2, ::3]
    before = normal.copy()
    np.testing.assert_array_equal(normweave.renormalize(view),
                                  normweave.renormalize(np.ascontiguousarray(view)))
    heights = random_normals(8, (30, 40), np.uint16)
    np.testing.assert_array_equal(normweave.from_height(heights.T),
                                  normweave.from_height(np.ascontiguousarray(heights.T)))
    np.testing.assert_array_equal(normal, before)


@pytest.mark.parametrize("call,error", [
    (lambda: normweave.renormalize(np.zeros((2, 2, 2), np.uint8)), ValueError),
    (lambda: normweave.renormalize(np.zeros((2, 2, 3), np.float32)), TypeError),
    (lambda: normweave.renormalize(np.zeros((2, 2, 3), np.uint8), green="left"), ValueError),
    (lambda: normweave.reconstruct_z(np.zeros((2, 2, 3), np.uint8), xy="ag"), ValueError),
    (lambda: normweave.reconstruct_z(np.zeros((2, 2, 4), np.uint8), xy="gr"), ValueError),
    (lambda: normweave.detail(np.zeros((2, 2, 3), np.uint8), np.zeros((2, 3, 3), np.uint8)),
     ValueError),
    (lambda: normweave.detail(np.zeros((2, 2, 3), np.uint8), np.zeros((2, 2, 3), np.uint16)),
     TypeError),
    (lambda: normweave.detail(np.zeros((2, 2, 3), np.uint8), np.zeros((2, 2, 3), np.uint8),
                              method="blend"), ValueError),
    (lambda: normweave.from_height(np.zeros((2, 2), np.uint8), float("inf")), ValueError),
    (lambda: normweave.from_height(np.zeros((2, 2), np.uint8), -1e155), ValueError),
    (lambda: normweave.from_height(np.zeros((2, 2), np.uint8), kernel="prewitt"), ValueError),
    (lambda: normweave.from_height(np.zeros((2, 2), np.uint8), edges="tilt"), ValueError),
    (lambda: normweave.from_height(np.zeros((2, 2), np.uint8), dtype=np.float64), TypeError),
    (lambda: normweave.from_height(np.zeros((2, 2), np.uint8), validate="yes"), TypeError),
    (lambda: normweave.from_height(np.zeros((2, 2), np.uint8), kernal="sobel"), TypeError),
])
def test_bad_arguments_are_refused(call, error):
    with pytest.raises(error):
        call()


def test_empty_images_give_empty_results():
    assert normweave.renormalize(np.zeros((0, 5, 4), np.uint16)).shape == (0, 5, 4)
    assert normweave.from_height(np.zeros((3, 0), np.uint8)).shape == (3, 0, 3)


@pytest.mark.parametrize("operation", [
    lambda n, h: normweave.renormalize(n),
    lambda n, h: normweave.detail(n, n, method="rnm"),
    lambda n, h: normweave.from_height(h, 3.0),
])
def test_other_threads_run_during_an_operation(operation):
    # As for blend: with a long switch interval the counter advances during
    # the call only if the call lets go of the GIL.
    rng = np.random.default_rng(9)
    normal = rng.integers(0, 256, (2048, 2048, 3), dtype=np.uint8)
    height = rng.integers(0, 256, (2048, 2048), dtype=np.uint8)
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
            operation(normal, height)
            advanced.append(count - before)
            if advanced[-1] > 0:
                break
    finally:
        sys.setswitchinterval(interval)
        stop = True
        thread.join()
    assert advanced[-1] > 0, advanced

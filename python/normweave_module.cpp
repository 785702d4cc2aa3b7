// The Python module normweave: the blend pass on numpy arrays, in place, and
// normweave-batch's job on PNG files.
#include <normweave/blend.h>
#include <normweave/operations.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#ifdef NORMWEAVE_PYTHON_FILES
#include "batch/job.h"
#include "destination/signal_cleanup.h"
#endif

#include <atomic>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Shown by Python's help(). Height differences count relative to the full range: 51 of 255 in
// uint8 and 13107 of 65535 in uint16 are both 0.2, so one scale tilts both alike. The promise that
// refused arguments leave `normal` untouched holds because blend() finishes its checks before
// blendRows writes; a new check belongs ahead of that call.
constexpr const char* kBlendDoc =
    R"(Tilts every normal of `normal` by the slope of the heights in `bump`.

normal: C-contiguous, writable numpy array of shape (height, width, 3),
    red, green, blue a pixel, or (height, width, 4) with alpha, which is left
    as it is; of dtype uint8 or uint16; rewritten in place.
bump: numpy array of shape (height, width), one height a pixel, of dtype uint8
    or uint16 (either with either normal); only read.
scale: real number, how strongly the heights count; negative inverts the bump.
    A height difference counts relative to the full range of bump's dtype, so
    a scale gives the same slopes for 8-bit and 16-bit heights. Non-finite
    values are accepted and make every pixel (0, 0, 0) with green="down",
    (0, max, 0) with green="up" (max: 255 or 65535).
tiled: True or False (a numpy.bool_, an int or None too); True wraps the
    height sampling around the image edges, for textures that tile: the same
    as edges="wrap".
green: "down" (Y down, DirectX-style, the tool's convention) or "up" (Y up,
    OpenGL-style): exactly flipping green before and after a "down" pass, so a
    negative scale raises bright areas in either convention.
edges: what a neighbour beyond the top or left edge counts as: "tilt" (a
    fixed tilt, the tool's edges without tiled: the top row and left column
    lean outward), "wrap" (the bottom row and last column, as tiled=True) or
    "clamp" (the nearest pixel inside, so a flat bump leaves the edges flat
    too). None (the default) is "wrap" when tiled, else "tilt"; with
    tiled=True only "wrap" is accepted.

For uint8 arrays and green="down" the result holds the same pixels as the
normweave tool writes for the same images. uint16 arrays are 16-bit maps, in
the machine's byte order (as OpenCV's imread gives 16-bit PNGs).
Bad arguments raise TypeError or ValueError, and too little memory for the
pass raises MemoryError; either way `normal` is left untouched. The GIL is
released while the pass runs.)";

// For error messages. tp_name is the bare name for a class written in Python, while extension
// types may carry their module, as in numpy.ndarray. The text is copied, so it outlives the
// object.
std::string typeName(const py::handle& obj) { return Py_TYPE(obj.ptr())->tp_name; }

// The object as a numpy array of uint8 or uint16 in native byte order, of
// `ndim` dimensions, or TypeError.
py::array componentArray(const py::object& obj, const char* name, py::ssize_t ndim,
                         const char* shape) {
  // Lists and other sequences are refused rather than converted: a conversion would build a new
  // array, and blend() would then write its result where the caller never sees it.
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(std::string(name) + " must be a numpy.ndarray of uint8 or uint16, not " +
                         typeName(obj));
  }
  // Takes one more reference to the caller's own array and copies nothing, so writes through the
  // returned array reach the caller.
  auto array = py::reinterpret_borrow<py::array>(obj);
  const py::dtype dtype = array.dtype();
  const bool native = dtype.attr("isnative").cast<bool>();
  // Kind 'u' with one or two bytes lets through uint8 and uint16 alone: int16 has kind 'i', bool
  // has kind 'b', and uint32 is four bytes wide. The callers rely on this when they pick a
  // component type from itemsize() only.
  if (dtype.kind() != 'u' || (dtype.itemsize() != 1 && dtype.itemsize() != 2) || !native) {
    // A dtype of the other byte order is named with it, as numpy writes it: >u2.
    throw py::type_error(std::string(name) +
                         " must have dtype uint8 or uint16 (in native byte order), not " +
                         std::string(py::str(dtype.attr(native ? "name" : "str"))));
  }
  // Callers read shape(0) to shape(ndim - 1) without asking again, so the count of dimensions has
  // to be settled here.
  if (array.ndim() != ndim) {
    throw py::type_error(std::string(name) + " must have " + std::to_string(ndim) + " dimensions " +
                         shape + ", not " + std::to_string(array.ndim()));
  }
  return array;
}

// Asks numpy's own flag. Rows are later read through typed pointers, and a uint16 view that starts
// at an odd byte would not be valid for that.
bool aligned(const py::array& array) { return array.attr("flags").attr("aligned").cast<bool>(); }

// The green convention, from "down" or "up".
normweave::Green greenConvention(const py::object& green) {
  // A wrong type gives TypeError and a wrong text ValueError. The match is exact, so "Down" is
  // refused.
  if (!py::isinstance<py::str>(green)) {
    throw py::type_error("green must be \"down\" or \"up\", not " + typeName(green));
  }
  const auto name = green.cast<std::string>();
  if (name == "down") return normweave::Green::kDown;
  if (name == "up") return normweave::Green::kUp;
  throw py::value_error("green must be \"down\" or \"up\", not " + std::string(py::repr(green)));
}

// The edges, from "tilt", "wrap" or "clamp", or None for what `tiled` says.
normweave::Edges edgeMode(const py::object& edges, bool tiled) {
  // Without `edges` the older flag decides alone: tiled gives wrap, otherwise tilt.
  if (edges.is_none()) return tiled ? normweave::Edges::kWrap : normweave::Edges::kTilt;
  if (!py::isinstance<py::str>(edges)) {
    throw py::type_error("edges must be \"tilt\", \"wrap\" or \"clamp\", not " + typeName(edges));
  }
  const auto name = edges.cast<std::string>();
  normweave::Edges mode;
  if (name == "tilt") {
    mode = normweave::Edges::kTilt;
  } else if (name == "wrap") {
    mode = normweave::Edges::kWrap;
  } else if (name == "clamp") {
    mode = normweave::Edges::kClamp;
  } else {
    throw py::value_error("edges must be \"tilt\", \"wrap\" or \"clamp\", not " +
                          std::string(py::repr(edges)));
  }
  // Checked after the name is known, so a misspelt mode is reported as such even with tiled=True.
  // tiled=True with "wrap" says the same thing twice and passes; with "tilt" or "clamp" it is a
  // contradiction and raises.
  if (tiled && mode != normweave::Edges::kWrap) {
    throw py::value_error("tiled=True wraps the edges; it cannot be combined with edges=" +
                          std::string(py::repr(edges)));
  }
  return mode;
}

// Copies `count` pixels' red, green and blue between RGBA pixels (`from`
// and `to` strides of 4 and 3, or 3 and 4), leaving alpha alone.
template <typename Component>
void copyRgb(const Component* from, std::size_t fromStride, Component* to, std::size_t toStride,
             std::size_t count) {
  // Both sides are packed without gaps between rows, so one running pixel index covers the whole
  // image. From stride 4 to stride 3, pixel 1 copies components 4, 5 and 6 to 3, 4 and 5, and
  // component 7, its alpha, is skipped.
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t c = 0; c < 3; ++c) to[i * toStride + c] = from[i * fromStride + c];
  }
}

// Row tables over `normal` and `bump` as arrays of Normal and Bump, and the
// pass over them with the GIL released. An RGBA normal map's red, green and
// blue are blended in a copy of their own, made before the pass and copied
// back after it, so that alpha keeps its bytes.
template <typename Bump, typename Normal>
void blendRows(py::array& normal, const py::array& bump, std::size_t width, std::size_t height,
               double scale, const normweave::BlendOptions& options) {
  // The last axis has been checked to be 3 or 4, so anything but 4 means packed RGB that the pass
  // can rewrite directly.
  const bool rgba = normal.shape(2) == 4;
  auto* normalData = static_cast<Normal*>(normal.mutable_data());
  // Allocated before anything is written: too little memory leaves normal
  // as it was (pybind11 raises std::bad_alloc as MemoryError).
  std::vector<Normal> rgb(rgba ? 3 * width * height : 0);
  // The tables hold bare pointers and own no pixels. The arrays they point into stay alive through
  // the references the caller holds for the whole call.
  std::vector<Normal*> normalRows(height);
  std::vector<const Bump*> bumpRows(height);
  // The pass works on three components a pixel. For RGBA it is pointed at the packed copy, which
  // is still empty of pixels here and is filled just before the pass.
  Normal* rgbData = rgba ? rgb.data() : normalData;
  const auto* bumpBytes = static_cast<const char*>(bump.data());
  // Rows of `normal` are found by arithmetic alone, which is why its layout must be contiguous: at
  // width 5, row 2 starts at component 2 * 3 * 5 = 30. Rows of `bump` follow its byte stride,
  // which may be padded or negative, so the product is taken in a signed type.
  for (std::size_t y = 0; y < height; ++y) {
    normalRows[y] = rgbData + y * 3 * width;
    bumpRows[y] =
        reinterpret_cast<const Bump*>(bumpBytes + static_cast<py::ssize_t>(y) * bump.strides(0));
  }
  // From here to the end of the function no Python object may be touched. If the pass throws, the
  // destructor takes the GIL back during unwinding, before pybind11 turns the exception into a
  // Python one.
  py::gil_scoped_release release;
  if (rgba) copyRgb(normalData, 4, rgbData, 3, width * height);
  // The pass throws std::bad_alloc before it writes any row.
  normweave::blend(bumpRows.data(), normalRows.data(), static_cast<std::uint32_t>(width),
                   static_cast<std::uint32_t>(height), scale, false, options);
  // Reached only when the pass returned normally. An exception skips it, so an RGBA `normal` is
  // then still unchanged.
  if (rgba) copyRgb(rgbData, 3, normalData, 4, width * height);
}

// The scale as a double. Any numbers.Real but bool is taken: a bool here is far
// more likely a misplaced `tiled` than a scale of 0 or 1. An int too large for a
// double becomes an infinity of its sign, as the tool reads such digits.
double realScale(const py::object& scale) {
  // numpy's integer and floating scalars are registered with the numbers classes and pass this
  // test. Strings and decimal.Decimal are not Real and are refused, although float() would accept
  // them.
  const py::object real = py::module_::import("numbers").attr("Real");
  // bool is a subclass of int and therefore Real, so it needs a test of its own.
  if (PyBool_Check(scale.ptr()) || !py::isinstance(scale, real)) {
    throw py::type_error("scale must be a real number (int or float), not " + typeName(scale));
  }
  // Returns a new reference, or null with a Python error pending.
  PyObject* converted = PyNumber_Float(scale.ptr());
  if (converted == nullptr) {
    // The type of the pending error is tested before error_already_set takes that error over. Any
    // failure but an overflow is passed on to Python as it is.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    // The pending error has to be cleared first, because the comparison below calls back into
    // Python.
    PyErr_Clear();
    const double inf = std::numeric_limits<double>::infinity();
    // No double exists for the value, so Python compares the original object with 0: 10**400
    // becomes infinity and -10**400 negative infinity. blend() accepts these, while blendFiles and
    // heightOptions refuse them afterwards.
    return scale < py::int_(0) ? -inf : inf;
  }
  // Hands the new reference to an owner, which releases it once the double has been read.
  return py::reinterpret_steal<py::float_>(converted);
}

// `tiled` as a bool: True or False, numpy's bools, and what the flag always took besides: an
// int (0 or not) and None (False). Anything else, a string above all (where
// "no" would read as True), is refused.
bool tiledFlag(const py::object& tiled) {
  // There is just one True object, so comparing pointers is enough.
  if (PyBool_Check(tiled.ptr())) return tiled.ptr() == Py_True;
  if (tiled.is_none()) return false;
  // Any nonzero int counts as true, so 2 and -1 both wrap. Plain bools were dealt with above,
  // though they would pass this check too.
  if (PyLong_Check(tiled.ptr())) return PyObject_IsTrue(tiled.ptr()) == 1;
  // Comes last among the accepted types, so numpy is looked up only for values that none of the
  // cheaper tests settled.
  if (py::isinstance(tiled, py::module_::import("numpy").attr("bool_"))) return tiled.cast<bool>();
  throw py::type_error("tiled must be True or False, not " + typeName(tiled));
}

// ValueError unless `normal` can be rewritten in place, row after row.
void checkWritableLayout(const py::array& normal) {
  // blendRows steps through `normal` without looking at its strides, so a transposed or sliced
  // view would be written in the wrong places. The array is refused rather than copied, because a
  // result in a copy would not be in place.
  if ((normal.flags() & py::array::c_style) == 0) {
    throw py::value_error("normal must be C-contiguous (numpy.ascontiguousarray gives a copy)");
  }
  if (!normal.writeable()) {
    throw py::value_error(
        "normal is read-only (numpy.asarray(Image.open(...)) gives such an array); "
        "numpy.array(...) makes a writable copy");
  }
  if (!aligned(normal)) {
    throw py::value_error(
        "normal must be aligned for its dtype (numpy.array(normal) gives a copy)");
  }
}

void blend(const py::object& normalArg, const py::object& bumpArg, const py::object& scaleArg,
           const py::object& tiledArg, const py::object& greenArg, const py::object& edgesArg) {
  // Arguments are checked in a fixed order, type and dimensions first, and the first one at fault
  // decides which error is raised.
  py::array normal = componentArray(normalArg, "normal", 3, "(height, width, 3)");
  py::array bump = componentArray(bumpArg, "bump", 2, "(height, width)");
  const double scale = realScale(scaleArg);
  const bool tiled = tiledFlag(tiledArg);
  const normweave::Green green = greenConvention(greenArg);
  const normweave::Edges edges = edgeMode(edgesArg, tiled);

  // componentArray only made sure that a third axis exists; its length is settled here, before
  // blendRows takes everything but 4 for RGB.
  if (normal.shape(2) != 3 && normal.shape(2) != 4) {
    throw py::value_error(
        "normal's last axis must have length 3 (red, green, blue) or 4 (and alpha), not " +
        std::to_string(normal.shape(2)));
  }
  const py::ssize_t height = normal.shape(0);
  const py::ssize_t width = normal.shape(1);
  if (bump.shape(0) != height || bump.shape(1) != width) {
    throw py::value_error("normal is " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels but bump is " + std::to_string(bump.shape(1)) + " x " +
                          std::to_string(bump.shape(0)) + "; they must be the same size");
  }
  checkWritableLayout(normal);
  // blendRows narrows both sides to 32 bits for the pass. A side of 4294967296 would become 0
  // there, so it is refused while it is still 64 bits wide.
  constexpr auto kMaxSide = std::numeric_limits<std::uint32_t>::max();
  if (static_cast<std::uint64_t>(height) > kMaxSide ||
      static_cast<std::uint64_t>(width) > kMaxSide) {
    throw py::value_error("normal is too large: at most 4294967295 pixels a side");
  }
  // Placed after the checks, so an empty array with bad arguments still raises. Past this line
  // both sides are at least 1.
  if (height == 0 || width == 0) return;

  // The pass reads bump rows of contiguous, aligned components while it
  // rewrites normal: a bump with another inner stride, a row stride that
  // breaks alignment, or one that shares memory with normal (which would
  // make the result depend on the order of the bands), is copied first.
  const py::ssize_t item = bump.itemsize();
  // With one column no step from pixel to pixel is taken, so the inner stride does not matter. A
  // uint16 view such as bump[:, ::2] has an inner stride of 4 against an item of 2 and is copied.
  const bool rowsContiguous = width == 1 || bump.strides(1) == item;
  // A single row takes no row step either. An upside-down uint16 view of width 5 has a row stride
  // of -10, which 2 divides, so it is read where it lies.
  const bool rowsAligned = aligned(bump) && (height == 1 || bump.strides(0) % item == 0);
  // may_share_memory compares address ranges only. It can answer yes for interleaved views that
  // have no byte in common, which costs a copy that was not needed but leaves the result the same.
  if (!rowsContiguous || !rowsAligned ||
      py::module_::import("numpy").attr("may_share_memory")(normal, bump).cast<bool>()) {
    // numpy's copy() lays the new array out in C order, which settles stride, alignment and
    // overlap at once. Only the local variable is rebound; the caller's bump is left alone.
    bump = py::array::ensure(bump.attr("copy")());
  }

  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const bool wideNormal = normal.itemsize() == 2;
  const normweave::BlendOptions options{green, 0, edges};
  // The depths of the two maps are independent, so each of the four pairings has its own instance.
  // One byte or two are the only sizes componentArray lets through.
  if (bump.itemsize() == 1) {
    if (wideNormal) {
      blendRows<unsigned char, std::uint16_t>(normal, bump, w, h, scale, options);
    } else {
      blendRows<unsigned char, unsigned char>(normal, bump, w, h, scale, options);
    }
  } else if (wideNormal) {
    blendRows<std::uint16_t, std::uint16_t>(normal, bump, w, h, scale, options);
  } else {
    blendRows<std::uint16_t, unsigned char>(normal, bump, w, h, scale, options);
  }
}

// ---- The normal-map operations: each returns a new array. ----

constexpr const char* kCountsNote = R"(
validate: with True, the result comes as (array, counts), counts a dict of
    "off_unit" (texels whose decoded normal's length l has |l - 1| > 4 / max)
    and "negative_z" (texels whose decoded z is below 0), max being 255 or
    65535.)";

// With "up", a uint8 green of 200 is processed as 255 - 200 = 55, and a computed 55 is written as
// 200.
constexpr const char* kGreenNote = R"(
green: "down" (Y down, DirectX-style) or "up" (Y up, OpenGL-style): with
    "up" green is read as max - g and written as max - g.)";

// The std::string docs are joined when the library is loaded; the two notes are constants and
// ready by then. Traced for uint8: the value 0 encodes as floor(127.5 + 0.5) = 128, which decodes
// as about 0.004, while 1 encodes as 255 and -1 as 0.
const std::string kRenormalizeDoc = std::string(R"(Each normal scaled to length 1.

normal: numpy array of shape (height, width, 3) or (height, width, 4), dtype
    uint8 or uint16; only read. A component c decodes as c * 2 / max - 1, a
    value v encodes as floor((v + 1) * max / 2 + 0.5), max being 255 or 65535.
Returns a new array of the same shape and dtype; alpha is copied.)") +
                                    kGreenNote + kCountsNote;

// A uint8 green of 200 comes out as 55 under either convention. `green` changes the counts alone,
// so passing the wrong one spoils no pixel.
const std::string kFlipGreenDoc =
    std::string(R"(Green flipped, max - g; every other component copied.

normal: numpy array of shape (height, width, 3) or (height, width, 4), dtype
    uint8 or uint16; only read.
green: the convention of `normal`, "down" or "up"; it matters only for the
    counts, which read the result in the other one (the input's normals).
Returns a new array of the same shape and dtype.)") +
    kCountsNote;

// Two uint8 cases: x = 0.8 and y = 0 give s = 0.36, so z is 0.6 and blue floor(1.6 * 127.5 + 0.5)
// = 204. With x = y = 0.8, s is -0.28, so both are scaled to about 0.707 and blue is 128.
const std::string kReconstructZDoc = std::string(R"(Blue reconstructed from x and y.

normal: numpy array of shape (height, width, 3) or (height, width, 4), dtype
    uint8 or uint16; only read.
xy: "rg" (x in red, y in green) or "ag" (x in alpha, y in green: needs 4
    components; the result is red, green, blue with x in red).
With s = (1 - x*x) - y*y: where s >= 0, x and y are kept and blue is the
encoded sqrt(s); elsewhere (x, y) is scaled to length 1 and blue is the
encoding of 0. Returns a new array: the input's shape for "rg" (alpha
copied), (height, width, 3) for "ag". The counts are of the input's red,
green and blue.)") + kGreenNote + kCountsNote;

// A flat detail texel (0, 0, 1) adds nothing to x and y and leaves z1 as it is, so "whiteout" and
// "udn" agree there. Where the detail leans, z2 = 0.8 lowers the "whiteout" z to 0.8 * z1 before
// normalizing, which gives a stronger tilt than "udn".
const std::string kDetailDoc =
    std::string(R"(The base normal map with the relief of a detail normal map.

base, detail: numpy arrays of shape (height, width, 3) or (height, width, 4),
    the same height, width and dtype (uint8 or uint16); only read. The
    result keeps base's alpha; detail's alpha is not read.
method: "whiteout" normalize(x1 + x2, y1 + y2, z1 * z2), "udn"
    normalize(x1 + x2, y1 + y2, z1), or "rnm" (reoriented normal mapping).
Returns a new array of base's shape and dtype. The counts are of the
texels of both maps.)") +
    kGreenNote + kCountsNote;

// On level ground gx and gy are 0, the normal is (0, 0, 1), and a uint8 result holds (128, 128,
// 255).
const std::string kFromHeightDoc = std::string(R"(A normal map from the slopes of a height map.

from_height(height, scale=1.0, *, kernel="sobel", edges="clamp", green="down",
            dtype=None, validate=False)

height: numpy array of shape (height, width), dtype uint8 or uint16; only
    read. A value c is the height c / max.
scale: real number, at most 1e154 in magnitude; the normal is normalize(-scale * gx, -scale * gy,
    1) with green="down", normalize(-scale * gx, scale * gy, 1) with "up".
kernel: "central", "sobel" or "scharr": the differences gx, gy are taken
    from the two neighbours, or the 1-2-1 or 3-10-3 weighted columns and rows.
edges: "clamp" (a neighbour beyond an edge is the nearest pixel inside) or
    "wrap" (the pixel of the other side, for textures that tile).
dtype: numpy.uint8 or numpy.uint16 for the result, or None for height's.
Returns a new array of shape (height, width, 3). The counts are of the
result.)") + kGreenNote + kCountsNote;

// The option's value among `names`, its index; ValueError or TypeError.
int choice(const py::object& value, const char* option, std::initializer_list<const char*> names) {
  // Collects the accepted names in quotes, separated by commas, so both errors below show the same
  // list.
  std::string list;
  for (const char* name : names) list += std::string(list.empty() ? "" : ", ") + '"' + name + '"';
  if (!py::isinstance<py::str>(value)) {
    throw py::type_error(std::string(option) + " must be one of " + list + ", not " +
                         typeName(value));
  }
  const auto text = value.cast<std::string>();
  int index = 0;
  for (const char* name : names) {
    // The position in `names` is the whole result. Callers turn it into an enumerator, some by a
    // plain cast, so reordering a list changes the meaning of each name in it.
    if (text == name) return index;
    ++index;
  }
  throw py::value_error(std::string(option) + " must be one of " + list + ", not " +
                        std::string(py::repr(value)));
}

// A normal map argument: (height, width, 3 or 4), C-contiguous and aligned
// (copied when it is not).
py::array normalArray(const py::object& obj, const char* name) {
  py::array array = componentArray(obj, name, 3, "(height, width, 3 or 4)");
  if (array.shape(2) != 3 && array.shape(2) != 4) {
    throw py::value_error(std::string(name) + "'s last axis must have length 3 or 4, not " +
                          std::to_string(array.shape(2)));
  }
  // numpy.require returns the array itself when it already meets both demands and a copy
  // otherwise. These operations only read their input, so a copy is harmless here, unlike in
  // blend(). Read-only arrays are welcome for the same reason.
  return py::module_::import("numpy").attr("require")(array, py::none(), py::make_tuple("C", "A"));
}

// Guards the narrowing to 32 bits in mapNormals and fromHeightTyped, so it has to run before
// either of them. It looks at the first two axes only.
void requireSide(const py::array& array, const char* name) {
  constexpr auto kMaxSide = std::numeric_limits<std::uint32_t>::max();
  if (static_cast<std::uint64_t>(array.shape(0)) > kMaxSide ||
      static_cast<std::uint64_t>(array.shape(1)) > kMaxSide) {
    throw py::value_error(std::string(name) + " is too large: at most 4294967295 pixels a side");
  }
}

// Row tables over a C-contiguous array of `perPixel` components a pixel.
template <typename T>
std::vector<T*> rowsOf(const py::array& array, std::size_t perPixel) {
  // data() is used because mutable_data() raises for a read-only array, and inputs pass through
  // here too. The cast removes const from the pointer type alone: rows of an input are handed out
  // through constRowsOf, which puts it back.
  auto* data = static_cast<T*>(const_cast<void*>(array.data()));
  const auto height = static_cast<std::size_t>(array.shape(0));
  const auto width = static_cast<std::size_t>(array.shape(1));
  std::vector<T*> rows(height);
  // Strides are ignored, hence the need for C order. With 4 components and a width of 5, row 2
  // starts at component 40.
  for (std::size_t y = 0; y < height; ++y) rows[y] = data + y * width * perPixel;
  return rows;
}

template <typename T>
std::vector<const T*> constRowsOf(const py::array& array, std::size_t perPixel) {
  // A vector of T* does not convert to a vector of const T*, so the pointers are copied into a
  // second table. The pixels are not copied.
  std::vector<T*> rows = rowsOf<T>(array, perPixel);
  return {rows.begin(), rows.end()};
}

// Builds Python objects, so it must be called with the GIL held.
py::object withCounts(py::array result, const normweave::NormalCounts& counts, bool validate) {
  // Without `validate` the caller gets the bare array rather than a tuple, so the shape of the
  // return value depends on this flag.
  if (!validate) return std::move(result);
  py::dict dict;
  dict["off_unit"] = counts.offUnit;
  dict["negative_z"] = counts.negativeZ;
  return py::make_tuple(result, dict);
}

// An operation from one normal map to a new one of `outChannels`
// components, with the GIL released while `run` works on the row tables.
template <typename T, typename Run>
py::object mapNormals(const py::array& in, std::size_t outChannels, bool validate, Run run) {
  const auto channels = static_cast<std::size_t>(in.shape(2));
  // The new array is C-contiguous, as rowsOf needs, and its contents are not initialized: `run`
  // has to write every component, alpha included.
  py::array_t<T> out({in.shape(0), in.shape(1), static_cast<py::ssize_t>(outChannels)});
  std::vector<const T*> inRows = constRowsOf<T>(in, channels);
  std::vector<T*> outRows = rowsOf<T>(out, outChannels);
  const auto width = static_cast<std::uint32_t>(in.shape(1));
  const auto height = static_cast<std::uint32_t>(in.shape(0));
  normweave::NormalCounts counts;
  {
    // The block ends before withCounts is called, because the GIL must be held again there. `run`
    // may use only the row tables and plain C++ values. If it throws, the GIL is taken back and
    // the new array is dropped.
    py::gil_scoped_release release;
    counts = run(inRows.data(), outRows.data(), width, height);
  }
  return withCounts(out, counts, validate);
}

template <typename T>
py::object renormalizeTyped(const py::array& in, const normweave::NormalOptions& options) {
  // The lambda may hold `options` by reference because mapNormals calls it before returning and
  // does not keep it.
  return mapNormals<T>(in, options.channels, options.validate,
                       [&](const T* const* i, T* const* o, std::uint32_t w, std::uint32_t h) {
                         return normweave::renormalize(i, o, w, h, options);
                       });
}

template <typename T>
py::object flipGreenTyped(const py::array& in, const normweave::NormalOptions& options) {
  return mapNormals<T>(in, options.channels, options.validate,
                       [&](const T* const* i, T* const* o, std::uint32_t w, std::uint32_t h) {
                         return normweave::flipGreen(i, o, w, h, options);
                       });
}

template <typename T>
py::object reconstructTyped(const py::array& in, const normweave::ReconstructOptions& options) {
  // With "ag" the input has four components, but its alpha held x, so the output has no alpha to
  // carry and shrinks to three.
  const std::size_t outChannels = options.source == normweave::ZSource::kAg ? 3 : options.channels;
  return mapNormals<T>(in, outChannels, options.validate,
                       [&](const T* const* i, T* const* o, std::uint32_t w, std::uint32_t h) {
                         return normweave::reconstructZ(i, o, w, h, options);
                       });
}

// The channel count comes from the array's last axis, which normalArray has limited to 3 or 4. A
// bad `green` raises here, before any result is allocated.
normweave::NormalOptions normalOptions(const py::array& normal, const py::object& green,
                                       bool validate) {
  return {static_cast<unsigned>(normal.shape(2)), greenConvention(green), validate};
}

// Each public operation follows this path: check the array, check its sides, read the options,
// then choose the instance by component size.
py::object renormalize(const py::object& normalArg, const py::object& green, bool validate) {
  py::array normal = normalArray(normalArg, "normal");
  requireSide(normal, "normal");
  const normweave::NormalOptions options = normalOptions(normal, green, validate);
  return normal.itemsize() == 1 ? renormalizeTyped<unsigned char>(normal, options)
                                : renormalizeTyped<std::uint16_t>(normal, options);
}

py::object flipGreen(const py::object& normalArg, const py::object& green, bool validate) {
  py::array normal = normalArray(normalArg, "normal");
  requireSide(normal, "normal");
  const normweave::NormalOptions options = normalOptions(normal, green, validate);
  return normal.itemsize() == 1 ? flipGreenTyped<unsigned char>(normal, options)
                                : flipGreenTyped<std::uint16_t>(normal, options);
}

py::object reconstructZ(const py::object& normalArg, const py::object& xy, const py::object& green,
                        bool validate) {
  py::array normal = normalArray(normalArg, "normal");
  requireSide(normal, "normal");
  normweave::ReconstructOptions options;
  options.source =
      choice(xy, "xy", {"rg", "ag"}) == 0 ? normweave::ZSource::kRg : normweave::ZSource::kAg;
  options.channels = static_cast<unsigned>(normal.shape(2));
  // Three components leave no alpha to read, so the pass would run past each pixel's data. The
  // check needs both the source and the channel count, which is why it follows them.
  if (options.source == normweave::ZSource::kAg && options.channels != 4) {
    throw py::value_error("xy=\"ag\" reads x from alpha: normal must have 4 components a pixel");
  }
  options.green = greenConvention(green);
  options.validate = validate;
  return normal.itemsize() == 1 ? reconstructTyped<unsigned char>(normal, options)
                                : reconstructTyped<std::uint16_t>(normal, options);
}

template <typename T>
py::object detailTyped(const py::array& base, const py::array& detail,
                       const normweave::DetailOptions& options) {
  // The detail map's table is made here, while the GIL is held, since mapNormals only makes tables
  // for the base and the result. It uses the detail's own channel count: an RGB base may be
  // combined with an RGBA detail.
  std::vector<const T*> detailRows = constRowsOf<T>(detail, options.detailChannels);
  return mapNormals<T>(base, options.channels, options.validate,
                       [&](const T* const* i, T* const* o, std::uint32_t w, std::uint32_t h) {
                         return normweave::detail(i, detailRows.data(), o, w, h, options);
                       });
}

py::object detail(const py::object& baseArg, const py::object& detailArg, const py::object& method,
                  const py::object& green, bool validate) {
  py::array base = normalArray(baseArg, "base");
  py::array detail = normalArray(detailArg, "detail");
  requireSide(base, "base");
  // requireSide was applied to the base alone; equal sizes extend its limit to the detail map.
  if (detail.shape(0) != base.shape(0) || detail.shape(1) != base.shape(1)) {
    throw py::value_error("base is " + std::to_string(base.shape(1)) + " x " +
                          std::to_string(base.shape(0)) + " pixels but detail is " +
                          std::to_string(detail.shape(1)) + " x " +
                          std::to_string(detail.shape(0)) + "; they must be the same size");
  }
  // Comparing sizes is enough to compare dtypes, as both arrays are known to be unsigned, native
  // and one or two bytes wide.
  if (detail.itemsize() != base.itemsize()) {
    throw py::type_error("base and detail must have the same dtype");
  }
  normweave::DetailOptions options;
  // The index is cast straight to DetailMethod, so the names must stand in the order of its
  // enumerators.
  options.method =
      static_cast<normweave::DetailMethod>(choice(method, "method", {"whiteout", "udn", "rnm"}));
  options.channels = static_cast<unsigned>(base.shape(2));
  options.detailChannels = static_cast<unsigned>(detail.shape(2));
  options.green = greenConvention(green);
  options.validate = validate;
  return base.itemsize() == 1 ? detailTyped<unsigned char>(base, detail, options)
                              : detailTyped<std::uint16_t>(base, detail, options);
}

template <typename H, typename T>
py::object fromHeightTyped(const py::array& heights, const normweave::HeightOptions& options) {
  // Does by hand what mapNormals does, because here the input has two axes and its component type
  // may differ from the output's.
  py::array_t<T> out({heights.shape(0), heights.shape(1), py::ssize_t{3}});
  std::vector<const H*> inRows = constRowsOf<H>(heights, 1);
  std::vector<T*> outRows = rowsOf<T>(out, 3);
  const auto width = static_cast<std::uint32_t>(heights.shape(1));
  const auto height = static_cast<std::uint32_t>(heights.shape(0));
  normweave::NormalCounts counts;
  {
    py::gil_scoped_release release;
    counts = normweave::fromHeight(inRows.data(), outRows.data(), width, height, options);
  }
  return withCounts(out, counts, options.validate);
}

// The result's component size from `dtype`: uint8, uint16, or None for `fallback`.
py::ssize_t resultItemSize(const py::object& dtype, py::ssize_t fallback) {
  if (dtype.is_none()) return fallback;
  // Reads the argument as numpy.dtype() would, so the string "uint16" works as well as
  // numpy.uint16. What numpy does not understand raises numpy's own error.
  const py::dtype chosen = py::dtype::from_args(dtype);
  if (chosen.kind() != 'u' || (chosen.itemsize() != 1 && chosen.itemsize() != 2)) {
    throw py::type_error("dtype must be numpy.uint8, numpy.uint16 or None, not " +
                         std::string(py::str(dtype)));
  }
  return chosen.itemsize();
}

// A keyword option of from_height, or its default.
py::object keyword(const py::kwargs& options, const char* name, py::object fallback) {
  // The option is returned as a reference of its own, so it does not depend on the dict entry. An
  // explicit None counts as given and does not bring in the fallback.
  return options.contains(name) ? py::object(options[name]) : std::move(fallback);
}

normweave::HeightOptions heightOptions(const py::object& scale, const py::kwargs& given) {
  // Because the options arrive as **kwargs, Python does not catch a misspelt name; this loop does,
  // before any value is read. "dtype" is allowed here but read later, in fromHeight. A new option
  // must be added to this list as well.
  for (const auto& item : given) {
    const auto key = item.first.cast<std::string>();
    if (key != "kernel" && key != "edges" && key != "green" && key != "dtype" &&
        key != "validate") {
      throw py::type_error("from_height() got an unexpected keyword argument '" + key + "'");
    }
  }
  normweave::HeightOptions options;
  options.scale = realScale(scale);
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // along with the infinities. Normalizing squares the slopes, and 1e154 squared is 1e308, still
  // below the largest double of about 1.8e308.
  if (!(std::fabs(options.scale) <= normweave::kMaxHeightScale)) {
    throw py::value_error("scale must be finite, at most 1e154 in magnitude");
  }
  // The index again becomes the enumerator by a cast, so the kernel names must keep the order of
  // HeightKernel.
  options.kernel = static_cast<normweave::HeightKernel>(
      choice(keyword(given, "kernel", py::str("sobel")), "kernel", {"central", "sobel", "scharr"}));
  options.edges = choice(keyword(given, "edges", py::str("clamp")), "edges", {"clamp", "wrap"}) == 0
                      ? normweave::HeightEdges::kClamp
                      : normweave::HeightEdges::kWrap;
  options.green = greenConvention(keyword(given, "green", py::str("down")));
  const py::object validate = keyword(given, "validate", py::bool_(false));
  // Stricter than tiledFlag: 0, 1, None and numpy's bools are all refused here.
  if (!PyBool_Check(validate.ptr())) {
    throw py::type_error("validate must be True or False, not " + typeName(validate));
  }
  options.validate = validate.ptr() == Py_True;
  return options;
}

py::object fromHeight(const py::object& heightArg, const py::object& scale,
                      const py::kwargs& given) {
  py::array heights = componentArray(heightArg, "height", 2, "(height, width)");
  // The rows are read without regard to strides, so a sliced or misaligned height map is replaced
  // by a packed copy; a suitable one is used as it is.
  heights =
      py::module_::import("numpy").attr("require")(heights, py::none(), py::make_tuple("C", "A"));
  requireSide(heights, "height");
  const normweave::HeightOptions options = heightOptions(scale, given);
  const bool wideIn = heights.itemsize() == 2;
  // The input's own size is the fallback, so a uint8 height map gives a uint8 normal map unless
  // dtype says otherwise. This is the last argument check before the result is allocated.
  const bool wideOut = resultItemSize(keyword(given, "dtype", py::none()), heights.itemsize()) == 2;
  if (wideIn) {
    return wideOut ? fromHeightTyped<std::uint16_t, std::uint16_t>(heights, options)
                   : fromHeightTyped<std::uint16_t, unsigned char>(heights, options);
  }
  return wideOut ? fromHeightTyped<unsigned char, std::uint16_t>(heights, options)
                 : fromHeightTyped<unsigned char, unsigned char>(heights, options);
}

void defineOperations(py::module_& module) {
  // Everything after kw_only() must be passed by name, so a call such as renormalize(n, "up") is
  // refused by pybind11 before the function runs.
  module.def("renormalize", &renormalize, kRenormalizeDoc.c_str(), py::arg("normal"), py::kw_only(),
             py::arg("green") = "down", py::arg("validate") = false);
  module.def("flip_green", &flipGreen, kFlipGreenDoc.c_str(), py::arg("normal"), py::kw_only(),
             py::arg("green") = "down", py::arg("validate") = false);
  module.def("reconstruct_z", &reconstructZ, kReconstructZDoc.c_str(), py::arg("normal"),
             py::kw_only(), py::arg("xy") = "rg", py::arg("green") = "down",
             py::arg("validate") = false);
  module.def("detail", &detail, kDetailDoc.c_str(), py::arg("base"), py::arg("detail"),
             py::kw_only(), py::arg("method") = "whiteout", py::arg("green") = "down",
             py::arg("validate") = false);
  // Its options come as keywords, read by heightOptions.
  module.def("from_height", &fromHeight, kFromHeightDoc.c_str(), py::arg("height"),
             py::arg("scale") = 1.0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Files: a pair of PNG files blended into a destination by normweave-batch's
// own job code, so that the bytes written are the batch's.
// ---------------------------------------------------------------------------
#ifdef NORMWEAVE_PYTHON_FILES
namespace {

// The promise of identical bytes rests on runBatchJob handing the work to batch::runJob; the code
// in this module only translates arguments and errors.
constexpr const char* kBlendFilesDoc =
    R"(Blends the PNG files `normal` and `height` into the PNG file `destination`,
writing exactly the bytes normweave-batch writes for the same pair and options.

normal, height, destination: paths (str or os.PathLike). The normal map is
    8- or 16-bit RGB or RGBA (alpha kept), the height map 8- or 16-bit grey,
    grey with alpha, or an 8-bit palette; the destination keeps the normal
    map's header and chunks and may be the normal map itself.
scale: a finite real number, as normweave-batch's --scale.
tiled, green, edges: as for blend() (normweave-batch's --tiled, --green and
    --edges).
depth: None (the normal map's), 8 or 16: the bits a component written.

The destination is replaced only once the result is complete; a failure
raises OSError naming the file and the reason, and leaves it as it was. The
GIL is released while the job runs.)";

// The one call into the batch's job code: `job` run as normweave-batch runs
// a single pair, on every processor, never stopped. The Python process keeps
// its own signal handlers: the saves register none.
batch::Outcome runBatchJob(const batch::Job& job, const batch::Settings& settings) {
  // The static's initializer runs once in the process, on the first call, and before any job
  // starts. The comma expression calls leaveToCaller() and then yields true, merely to give the
  // variable a value.
  static const bool signalsLeftToPython = (signalcleanup::leaveToCaller(), true);
  (void)signalsLeftToPython;
  // runJob takes a stop flag by reference. This one is const and false, so it cannot be raised,
  // and it lives on this frame until the job has returned.
  const std::atomic<bool> stop{false};
  // The job and the settings hold C++ values already converted from Python, so the work needs no
  // GIL. The outcome is made first, then the GIL is taken back on return.
  py::gil_scoped_release release;
  return batch::runJob(job, settings, stop);
}

// A path argument as a string: str or os.PathLike giving str.
std::string pathArgument(const py::object& path, const char* name) {
  // bytes has no __fspath__ and is refused. A PathLike that yields bytes gets as far as os.fspath,
  // fails the str test below and ends in the same TypeError.
  if (py::isinstance<py::str>(path) || py::hasattr(path, "__fspath__")) {
    const py::object text = py::module_::import("os").attr("fspath")(path);
    if (py::isinstance<py::str>(text)) return text.cast<std::string>();
  }
  throw py::type_error(std::string(name) + " must be a path (str or os.PathLike), not " +
                       typeName(path));
}

// The output's depth: 0 for the normal map's (None), else 8 or 16.
int outputDepth(const py::object& depth) {
  if (depth.is_none()) return 0;
  // True and False are ints in Python, so they are turned away first and reported by type rather
  // than as the numbers 1 and 0.
  if (PyBool_Check(depth.ptr()) || !PyLong_Check(depth.ptr())) {
    throw py::type_error("depth must be None, 8 or 16, not " + typeName(depth));
  }
  const long bits = depth.cast<long>();
  if (bits != 8 && bits != 16) {
    throw py::value_error("depth must be None, 8 or 16, not " + std::to_string(bits));
  }
  return static_cast<int>(bits);
}

// The keyword option `name` taken out of `options`, or `fallback`.
py::object takeOption(py::dict& options, const char* name, py::object fallback) {
  if (!options.contains(name)) return fallback;
  // `value` takes its own reference before the entry is deleted; without it the deletion could
  // free the object.
  py::object value = options[name];
  PyDict_DelItemString(options.ptr(), name);
  return value;
}

// The settings from the keyword options: tiled, green, edges and depth.
batch::Settings jobSettings(const py::kwargs& kwargs) {
  // Works on a copy because takeOption removes what it reads, and the caller's kwargs are const.
  // What is left at the end are the names nobody asked for.
  py::dict options = kwargs.attr("copy")();
  batch::Settings settings;
  // `tiled` is read before `edges`, since edgeMode needs it both for its default and to detect a
  // contradiction.
  const bool tiled = tiledFlag(takeOption(options, "tiled", py::bool_(false)));
  settings.green = greenConvention(takeOption(options, "green", py::str("down")));
  settings.edges = edgeMode(takeOption(options, "edges", py::none()), tiled);
  settings.depth = outputDepth(takeOption(options, "depth", py::none()));
  // Runs after the known options were read, so a bad value for one of them is reported before an
  // unknown name. Only the first leftover is named.
  if (!options.empty()) {
    const auto name = options.begin()->first.cast<std::string>();
    throw py::type_error("blend_files() got an unexpected keyword argument '" + name + "'");
  }
  settings.processors = normweave::usableProcessors();
  return settings;
}

void blendFiles(const py::object& normal, const py::object& height, const py::object& destination,
                const py::object& scale, const py::kwargs& options) {
  batch::Job job;
  job.normal = pathArgument(normal, "normal");
  job.height = pathArgument(height, "height");
  job.destination = pathArgument(destination, "destination");
  job.scale = realScale(scale);
  // Catches NaN, the infinities, and ints too large for a double, which realScale has turned into
  // infinities.
  if (!std::isfinite(job.scale)) throw py::value_error("scale must be a finite number");
  // jobSettings is evaluated before runBatchJob is entered, so a bad option raises before the job
  // begins.
  const batch::Outcome outcome = runBatchJob(job, jobSettings(options));
  // Anything but kDone becomes an OSError whose text is the file, a colon and the reason. It is
  // made from a single string, so its errno attribute stays None.
  if (outcome.status != batch::Status::kDone) {
    PyErr_SetString(PyExc_OSError, (outcome.file + ": " + outcome.message).c_str());
    throw py::error_already_set();
  }
}

}  // namespace
#endif

// The name given here becomes part of the library's init function, PyInit_normweave, so it must
// match the name Python imports.
PYBIND11_MODULE(normweave, module) {
  module.doc() =
      "Merges height maps into tangent-space normal maps: in place on numpy arrays, and on PNG "
      "files as normweave-batch.";
  module.attr("__version__") = NORMWEAVE_VERSION;
  // The arguments are declared as plain Python objects, so pybind11 converts none of them and the
  // errors come from the checks in blend(). The string defaults become Python str objects when the
  // module is loaded.
  module.def("blend", &blend, kBlendDoc, py::arg("normal"), py::arg("bump"), py::arg("scale"),
             py::arg("tiled") = false, py::arg("green") = "down", py::arg("edges") = py::none());
#ifdef NORMWEAVE_PYTHON_FILES
  // Only the four leading arguments are declared; tiled, green, edges and depth arrive through
  // **kwargs and are read by jobSettings. Without NORMWEAVE_PYTHON_FILES the module has no
  // blend_files at all.
  module.def("blend_files", &blendFiles, kBlendFilesDoc, py::arg("normal"), py::arg("height"),
             py::arg("destination"), py::arg("scale"));
#endif
  defineOperations(module);
}

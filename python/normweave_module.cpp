// The Python module normweave: the blend pass on numpy arrays, in place.
#include <normweave/blend.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

constexpr const char* kBlendDoc =
    R"(Tilts every normal of `normal` by the slope of the heights in `bump`.

normal: C-contiguous, writable numpy array of shape (height, width, 3),
    red, green, blue a pixel, of dtype uint8 or uint16; rewritten in place.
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

std::string typeName(const py::handle& obj) { return Py_TYPE(obj.ptr())->tp_name; }

// The object as a numpy array of uint8 or uint16 in native byte order, of
// `ndim` dimensions, or TypeError.
py::array componentArray(const py::object& obj, const char* name, py::ssize_t ndim,
                         const char* shape) {
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(std::string(name) + " must be a numpy.ndarray of uint8 or uint16, not " +
                         typeName(obj));
  }
  auto array = py::reinterpret_borrow<py::array>(obj);
  const py::dtype dtype = array.dtype();
  const bool native = dtype.attr("isnative").cast<bool>();
  if (dtype.kind() != 'u' || (dtype.itemsize() != 1 && dtype.itemsize() != 2) || !native) {
    // A dtype of the other byte order is named with it, as numpy writes it: >u2.
    throw py::type_error(std::string(name) +
                         " must have dtype uint8 or uint16 (in native byte order), not " +
                         std::string(py::str(dtype.attr(native ? "name" : "str"))));
  }
  if (array.ndim() != ndim) {
    throw py::type_error(std::string(name) + " must have " + std::to_string(ndim) + " dimensions " +
                         shape + ", not " + std::to_string(array.ndim()));
  }
  return array;
}

bool aligned(const py::array& array) { return array.attr("flags").attr("aligned").cast<bool>(); }

// The green convention, from "down" or "up".
normweave::Green greenConvention(const py::object& green) {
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
  if (tiled && mode != normweave::Edges::kWrap) {
    throw py::value_error("tiled=True wraps the edges; it cannot be combined with edges=" +
                          std::string(py::repr(edges)));
  }
  return mode;
}

// Row tables over `normal` and `bump` as arrays of Normal and Bump, and the
// pass over them with the GIL released.
template <typename Bump, typename Normal>
void blendRows(py::array& normal, const py::array& bump, std::size_t width, std::size_t height,
               double scale, normweave::Edges edges, normweave::Green green) {
  std::vector<Normal*> normalRows(height);
  std::vector<const Bump*> bumpRows(height);
  auto* normalData = static_cast<Normal*>(normal.mutable_data());
  const auto* bumpBytes = static_cast<const char*>(bump.data());
  for (std::size_t y = 0; y < height; ++y) {
    normalRows[y] = normalData + y * 3 * width;
    bumpRows[y] =
        reinterpret_cast<const Bump*>(bumpBytes + static_cast<py::ssize_t>(y) * bump.strides(0));
  }
  // The pass throws std::bad_alloc, before it writes any row, when memory
  // runs out; pybind11 raises it as MemoryError.
  py::gil_scoped_release release;
  normweave::blend(bumpRows.data(), normalRows.data(), static_cast<std::uint32_t>(width),
                   static_cast<std::uint32_t>(height), scale, false, {green, 0, edges});
}

// The scale as a double. Any numbers.Real but bool is taken: a bool here is far
// more likely a misplaced `tiled` than a scale of 0 or 1. An int too large for a
// double becomes an infinity of its sign, as the tool reads such digits.
double realScale(const py::object& scale) {
  const py::object real = py::module_::import("numbers").attr("Real");
  if (PyBool_Check(scale.ptr()) || !py::isinstance(scale, real)) {
    throw py::type_error("scale must be a real number (int or float), not " + typeName(scale));
  }
  PyObject* converted = PyNumber_Float(scale.ptr());
  if (converted == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    const double inf = std::numeric_limits<double>::infinity();
    return scale < py::int_(0) ? -inf : inf;
  }
  return py::reinterpret_steal<py::float_>(converted);
}

// `tiled` as a bool: True or False, numpy's bools, and what the flag always took besides: an
// int (0 or not) and None (False). Anything else, a string above all (where
// "no" would read as True), is refused.
bool tiledFlag(const py::object& tiled) {
  if (PyBool_Check(tiled.ptr())) return tiled.ptr() == Py_True;
  if (tiled.is_none()) return false;
  if (PyLong_Check(tiled.ptr())) return PyObject_IsTrue(tiled.ptr()) == 1;
  if (py::isinstance(tiled, py::module_::import("numpy").attr("bool_"))) return tiled.cast<bool>();
  throw py::type_error("tiled must be True or False, not " + typeName(tiled));
}

void blend(const py::object& normalArg, const py::object& bumpArg, const py::object& scaleArg,
           const py::object& tiledArg, const py::object& greenArg, const py::object& edgesArg) {
  py::array normal = componentArray(normalArg, "normal", 3, "(height, width, 3)");
  py::array bump = componentArray(bumpArg, "bump", 2, "(height, width)");
  const double scale = realScale(scaleArg);
  const bool tiled = tiledFlag(tiledArg);
  const normweave::Green green = greenConvention(greenArg);
  const normweave::Edges edges = edgeMode(edgesArg, tiled);

  if (normal.shape(2) != 3) {
    throw py::value_error("normal's last axis must have length 3 (red, green, blue), not " +
                          std::to_string(normal.shape(2)));
  }
  const py::ssize_t height = normal.shape(0);
  const py::ssize_t width = normal.shape(1);
  if (bump.shape(0) != height || bump.shape(1) != width) {
    throw py::value_error("normal is " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels but bump is " + std::to_string(bump.shape(1)) + " x " +
                          std::to_string(bump.shape(0)) + "; they must be the same size");
  }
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
  constexpr auto kMaxSide = std::numeric_limits<std::uint32_t>::max();
  if (static_cast<std::uint64_t>(height) > kMaxSide ||
      static_cast<std::uint64_t>(width) > kMaxSide) {
    throw py::value_error("normal is too large: at most 4294967295 pixels a side");
  }
  if (height == 0 || width == 0) return;

  // The pass reads bump rows of contiguous, aligned components while it
  // rewrites normal: a bump with another inner stride, a row stride that
  // breaks alignment, or one that shares memory with normal (which would
  // make the result depend on the order of the bands), is copied first.
  const py::ssize_t item = bump.itemsize();
  const bool rowsContiguous = width == 1 || bump.strides(1) == item;
  const bool rowsAligned = aligned(bump) && (height == 1 || bump.strides(0) % item == 0);
  if (!rowsContiguous || !rowsAligned ||
      py::module_::import("numpy").attr("may_share_memory")(normal, bump).cast<bool>()) {
    bump = py::array::ensure(bump.attr("copy")());
  }

  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const bool wideNormal = normal.itemsize() == 2;
  if (bump.itemsize() == 1) {
    if (wideNormal) {
      blendRows<unsigned char, std::uint16_t>(normal, bump, w, h, scale, edges, green);
    } else {
      blendRows<unsigned char, unsigned char>(normal, bump, w, h, scale, edges, green);
    }
  } else if (wideNormal) {
    blendRows<std::uint16_t, std::uint16_t>(normal, bump, w, h, scale, edges, green);
  } else {
    blendRows<std::uint16_t, unsigned char>(normal, bump, w, h, scale, edges, green);
  }
}

}  // namespace

PYBIND11_MODULE(normweave, module) {
  module.doc() = "Merges height maps into tangent-space normal maps, in place on numpy arrays.";
  module.attr("__version__") = NORMWEAVE_VERSION;
  module.def("blend", &blend, kBlendDoc, py::arg("normal"), py::arg("bump"), py::arg("scale"),
             py::arg("tiled") = false, py::arg("green") = "down", py::arg("edges") = py::none());
}

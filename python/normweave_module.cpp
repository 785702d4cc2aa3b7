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

normal: C-contiguous, writable numpy.uint8 array of shape (height, width, 3),
    red, green, blue a pixel; rewritten in place.
bump: numpy.uint8 array of shape (height, width), one height a pixel; only read.
scale: real number, how strongly the heights count; negative inverts the bump.
    Non-finite values are accepted and make every pixel (0, 0, 0).
tiled: True or False (a numpy.bool_, an int or None too); True wraps the height sampling around
    the image edges, for textures that tile.

The result holds the same pixels as the normweave tool writes for the same images.
Bad arguments raise TypeError or ValueError, and too little memory for the
pass raises MemoryError; either way `normal` is left untouched. The GIL is
released while the pass runs.)";

std::string typeName(const py::handle& obj) { return Py_TYPE(obj.ptr())->tp_name; }

// The object as a numpy.uint8 array of `ndim` dimensions, or TypeError.
py::array uint8Array(const py::object& obj, const char* name, py::ssize_t ndim, const char* shape) {
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(std::string(name) + " must be a numpy.ndarray of uint8, not " +
                         typeName(obj));
  }
  auto array = py::reinterpret_borrow<py::array>(obj);
  if (array.dtype().kind() != 'u' || array.itemsize() != 1) {
    throw py::type_error(std::string(name) + " must have dtype uint8, not " +
                         std::string(py::str(array.dtype())));
  }
  if (array.ndim() != ndim) {
    throw py::type_error(std::string(name) + " must have " + std::to_string(ndim) + " dimensions " +
                         shape + ", not " + std::to_string(array.ndim()));
  }
  return array;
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

// `tiled` as a bool: True or False, or a numpy.bool_. Anything else, a
// string above all (the tool takes any fifth word, and "no" is true in
// Python), raises TypeError.
// True or False, numpy's bools, and what the flag always took besides: an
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
           const py::object& tiledArg) {
  py::array normal = uint8Array(normalArg, "normal", 3, "(height, width, 3)");
  py::array bump = uint8Array(bumpArg, "bump", 2, "(height, width)");
  const double scale = realScale(scaleArg);
  const bool tiled = tiledFlag(tiledArg);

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
  constexpr auto kMaxSide = std::numeric_limits<std::uint32_t>::max();
  if (static_cast<std::uint64_t>(height) > kMaxSide ||
      static_cast<std::uint64_t>(width) > kMaxSide) {
    throw py::value_error("normal is too large: at most 4294967295 pixels a side");
  }
  if (height == 0 || width == 0) return;

  // The pass reads bump rows of contiguous bytes while it rewrites normal:
  // a bump with another inner stride, or one that shares memory with normal
  // (which would make the result depend on the order of the bands), is copied
  // first.
  const bool rowsContiguous = width == 1 || bump.strides(1) == 1;
  if (!rowsContiguous ||
      py::module_::import("numpy").attr("may_share_memory")(normal, bump).cast<bool>()) {
    bump = bump.attr("copy")();
  }

  const auto rows = static_cast<std::size_t>(height);
  std::vector<unsigned char*> normalRows(rows);
  std::vector<const unsigned char*> bumpRows(rows);
  auto* normalBytes = static_cast<unsigned char*>(normal.mutable_data());
  const auto* bumpBytes = static_cast<const unsigned char*>(bump.data());
  const std::size_t normalStride = 3 * static_cast<std::size_t>(width);
  for (std::size_t y = 0; y < rows; ++y) {
    normalRows[y] = normalBytes + y * normalStride;
    bumpRows[y] = bumpBytes + static_cast<py::ssize_t>(y) * bump.strides(0);
  }

  // The pass throws std::bad_alloc, before it writes any row, when memory
  // runs out; pybind11 raises it as MemoryError.
  py::gil_scoped_release release;
  normweave::blendPass(bumpRows.data(), normalRows.data(), static_cast<std::uint32_t>(width),
                       static_cast<std::uint32_t>(height), scale, tiled);
}

}  // namespace

PYBIND11_MODULE(normweave, module) {
  module.doc() = "Merges height maps into tangent-space normal maps, in place on numpy arrays.";
  module.attr("__version__") = NORMWEAVE_VERSION;
  module.def("blend", &blend, kBlendDoc, py::arg("normal"), py::arg("bump"), py::arg("scale"),
             py::arg("tiled") = false);
}

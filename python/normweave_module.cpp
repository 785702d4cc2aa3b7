// The Python module normweave: the blend pass on numpy arrays, in place, and
// normweave-batch's job on PNG files.
#include <normweave/blend.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#ifdef NORMWEAVE_PYTHON_FILES
#include "batch/job.h"
#include "destination/signal_cleanup.h"
#endif

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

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

// Copies `count` pixels' red, green and blue between RGBA pixels (`from`
// and `to` strides of 4 and 3, or 3 and 4), leaving alpha alone.
template <typename Component>
void copyRgb(const Component* from, std::size_t fromStride, Component* to, std::size_t toStride,
             std::size_t count) {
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
  const bool rgba = normal.shape(2) == 4;
  auto* normalData = static_cast<Normal*>(normal.mutable_data());
  // Allocated before anything is written: too little memory leaves normal
  // as it was (pybind11 raises std::bad_alloc as MemoryError).
  std::vector<Normal> rgb(rgba ? 3 * width * height : 0);
  std::vector<Normal*> normalRows(height);
  std::vector<const Bump*> bumpRows(height);
  Normal* rgbData = rgba ? rgb.data() : normalData;
  const auto* bumpBytes = static_cast<const char*>(bump.data());
  for (std::size_t y = 0; y < height; ++y) {
    normalRows[y] = rgbData + y * 3 * width;
    bumpRows[y] =
        reinterpret_cast<const Bump*>(bumpBytes + static_cast<py::ssize_t>(y) * bump.strides(0));
  }
  py::gil_scoped_release release;
  if (rgba) copyRgb(normalData, 4, rgbData, 3, width * height);
  // The pass throws std::bad_alloc before it writes any row.
  normweave::blend(bumpRows.data(), normalRows.data(), static_cast<std::uint32_t>(width),
                   static_cast<std::uint32_t>(height), scale, false, options);
  if (rgba) copyRgb(rgbData, 3, normalData, 4, width * height);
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

// ValueError unless `normal` can be rewritten in place, row after row.
void checkWritableLayout(const py::array& normal) {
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
  py::array normal = componentArray(normalArg, "normal", 3, "(height, width, 3)");
  py::array bump = componentArray(bumpArg, "bump", 2, "(height, width)");
  const double scale = realScale(scaleArg);
  const bool tiled = tiledFlag(tiledArg);
  const normweave::Green green = greenConvention(greenArg);
  const normweave::Edges edges = edgeMode(edgesArg, tiled);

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
  const normweave::BlendOptions options{green, 0, edges};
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

}  // namespace

// ---------------------------------------------------------------------------
// Files: a pair of PNG files blended into a destination by normweave-batch's
// own job code, so that the bytes written are the batch's.
// ---------------------------------------------------------------------------
#ifdef NORMWEAVE_PYTHON_FILES
namespace {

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
  static const bool signalsLeftToPython = (signalcleanup::leaveToCaller(), true);
  (void)signalsLeftToPython;
  const std::atomic<bool> stop{false};
  py::gil_scoped_release release;
  return batch::runJob(job, settings, stop);
}

// A path argument as a string: str or os.PathLike giving str.
std::string pathArgument(const py::object& path, const char* name) {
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
  py::object value = options[name];
  PyDict_DelItemString(options.ptr(), name);
  return value;
}

// The settings from the keyword options: tiled, green, edges and depth.
batch::Settings jobSettings(const py::kwargs& kwargs) {
  py::dict options = kwargs.attr("copy")();
  batch::Settings settings;
  const bool tiled = tiledFlag(takeOption(options, "tiled", py::bool_(false)));
  settings.green = greenConvention(takeOption(options, "green", py::str("down")));
  settings.edges = edgeMode(takeOption(options, "edges", py::none()), tiled);
  settings.depth = outputDepth(takeOption(options, "depth", py::none()));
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
  if (!std::isfinite(job.scale)) throw py::value_error("scale must be a finite number");
  const batch::Outcome outcome = runBatchJob(job, jobSettings(options));
  if (outcome.status != batch::Status::kDone) {
    PyErr_SetString(PyExc_OSError, (outcome.file + ": " + outcome.message).c_str());
    throw py::error_already_set();
  }
}

}  // namespace
#endif

PYBIND11_MODULE(normweave, module) {
  module.doc() =
      "Merges height maps into tangent-space normal maps: in place on numpy arrays, and on PNG "
      "files as normweave-batch.";
  module.attr("__version__") = NORMWEAVE_VERSION;
  module.def("blend", &blend, kBlendDoc, py::arg("normal"), py::arg("bump"), py::arg("scale"),
             py::arg("tiled") = false, py::arg("green") = "down", py::arg("edges") = py::none());
#ifdef NORMWEAVE_PYTHON_FILES
  module.def("blend_files", &blendFiles, kBlendFilesDoc, py::arg("normal"), py::arg("height"),
             py::arg("destination"), py::arg("scale"));
#endif
}

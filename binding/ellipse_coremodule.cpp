// ovoidfit_ellipse._core: the compiled core of the ellipse layer.  It takes
// plain NumPy arrays from the Python face (ovoidfit_ellipse) and hands back
// arrays and numbers; the face turns what users hold into those arrays and
// the results into result objects.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL ovoidfit_ellipse_core_ARRAY_API
#include <numpy/arrayobject.h>

#include <string_view>

#include "elementary.h"
#include "ellipse_methods.h"
#include "fp_environment.h"

namespace {

// _elementary(name, a[, b]): the layer's own function `name` elementwise,
// for the tests of its accuracy: atan2(a, b), sin(a) or cos(a), over
// float64 array-likes of one size (b takes a's shape), in the pinned
// floating-point environment that the layer's callers set.
PyObject *elementary(PyObject * /*self*/, PyObject *args) {
  const char *name = nullptr;
  PyObject *a_obj = nullptr, *b_obj = nullptr;
  PyObject *result = nullptr;
  PyArrayObject *a = nullptr, *b = nullptr, *out = nullptr;
  if (!PyArg_ParseTuple(args, "sO|O:_elementary", &name, &a_obj, &b_obj)) return nullptr;
  const std::string_view function(name);
  const bool two = function == "atan2";
  if (!two && function != "sin" && function != "cos") {
    PyErr_Format(PyExc_ValueError, "unknown function %s: expected atan2, sin or cos", name);
    return nullptr;
  }
  if (two != (b_obj != nullptr)) {
    PyErr_Format(PyExc_TypeError, "%s takes %s", name, two ? "two arrays (y, x)" : "one array");
    return nullptr;
  }
  // Owned copies, converted before anything is read: a conversion that
  // runs Python code cannot change what the loop reads.
  a = reinterpret_cast<PyArrayObject *>(PyArray_FROMANY(
      a_obj, NPY_DOUBLE, 0, 0, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_ENSURECOPY));
  if (a == nullptr) goto cleanup;
  if (two) {
    b = reinterpret_cast<PyArrayObject *>(PyArray_FROMANY(
        b_obj, NPY_DOUBLE, 0, 0, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_ENSURECOPY));
    if (b == nullptr) goto cleanup;
    if (PyArray_SIZE(b) != PyArray_SIZE(a)) {
      PyErr_Format(PyExc_ValueError, "atan2: y and x must have the same size; got %zd and %zd",
                   static_cast<Py_ssize_t>(PyArray_SIZE(a)),
                   static_cast<Py_ssize_t>(PyArray_SIZE(b)));
      goto cleanup;
    }
  }
  out = reinterpret_cast<PyArrayObject *>(
      PyArray_SimpleNew(PyArray_NDIM(a), PyArray_DIMS(a), NPY_DOUBLE));
  if (out == nullptr) goto cleanup;
  {
    const double *as = static_cast<const double *>(PyArray_DATA(a));
    const double *bs = two ? static_cast<const double *>(PyArray_DATA(b)) : nullptr;
    double *os = static_cast<double *>(PyArray_DATA(out));
    const npy_intp n = PyArray_SIZE(a);
    const floating_point::PinnedFloatingPoint pinned;
    if (two) {
      for (npy_intp i = 0; i < n; ++i) os[i] = ellipse::atan2(as[i], bs[i]);
    } else if (function == "sin") {
      for (npy_intp i = 0; i < n; ++i) os[i] = ellipse::sin(as[i]);
    } else {
      for (npy_intp i = 0; i < n; ++i) os[i] = ellipse::cos(as[i]);
    }
  }
  result = reinterpret_cast<PyObject *>(out);
  out = nullptr;
cleanup:
  Py_XDECREF(out);
  Py_XDECREF(b);
  Py_XDECREF(a);
  return result;
}

// The table stores a function taking keywords under PyCFunction's type;
// METH_KEYWORDS tells the interpreter to call it with three arguments.
PyCFunction keywords(PyCFunctionWithKeywords function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

PyMethodDef core_methods[] = {
    {"_elementary", elementary, METH_VARARGS,
     "_elementary(name, a[, b]) -> ndarray\n\nThe core's own atan2(a, b), sin(a) "
     "or cos(a), elementwise over float64 arrays of one size, in the pinned "
     "floating-point environment (for tests)."},
    // The direct, geometric and robust fits and what they report
    // (ellipse_methods.cpp); ellipses as (cx, cy, a, b, angle in radians).
    {"_direct_fit", keywords(ellipse_methods::direct_fit), METH_VARARGS | METH_KEYWORDS,
     "_direct_fit(points, weights=None) -> (cx, cy, major, minor, angle)\n\n"
     "The ellipse-specific algebraic fit."},
    {"_geometric_fit", keywords(ellipse_methods::geometric_fit), METH_VARARGS | METH_KEYWORDS,
     "_geometric_fit(points, weights=None, start=None, max_iterations=100)\n"
     "-> ((cx, cy, major, minor, angle), iterations, converged)\n\n"
     "The orthogonal-distance fit from start (default: the direct fit)."},
    {"_distances", keywords(ellipse_methods::distances), METH_VARARGS | METH_KEYWORDS,
     "_distances(points, ellipse) -> ndarray\n\nSigned orthogonal distances of the "
     "points from the ellipse, negative inside."},
    {"_covariance", keywords(ellipse_methods::covariance), METH_VARARGS | METH_KEYWORDS,
     "_covariance(points, ellipse, weights=None) -> ndarray of shape (5, 5)\n\n"
     "Covariance of (cx, cy, major, minor, angle) from the geometric Jacobian."},
    {"_arc_coverage", keywords(ellipse_methods::arc_coverage), METH_VARARGS | METH_KEYWORDS,
     "_arc_coverage(points, ellipse, weights=None) -> float\n\n"
     "Degrees of the ellipse that the points go round."},
    {"_covers_three_quarters", keywords(ellipse_methods::covers_three_quarters),
     METH_VARARGS | METH_KEYWORDS,
     "_covers_three_quarters(points, ellipse, weights=None) -> bool\n\n"
     "Whether the arc coverage exceeds 270 degrees (the test of method \"auto\")."},
    {"_random", keywords(ellipse_methods::random_numbers), METH_VARARGS | METH_KEYWORDS,
     "_random(seed, count) -> ndarray of uint64\n\nThe generator's first outputs."},
    {"_random_below", keywords(ellipse_methods::random_below), METH_VARARGS | METH_KEYWORDS,
     "_random_below(seed, bound, count) -> ndarray of uint64\n\n"
     "Unbiased integers on 0..bound-1."},
    {"_random_subsets", keywords(ellipse_methods::random_subsets), METH_VARARGS | METH_KEYWORDS,
     "_random_subsets(seed, n, k, count) -> ndarray of shape (count, k), uint64\n\n"
     "Uniform k-subsets of 0..n-1, each in increasing order, from one generator."},
    {"_ransac", keywords(ellipse_methods::ransac), METH_VARARGS | METH_KEYWORDS,
     "_ransac(points, weights=None, threshold=None, max_trials=1000, seed=0, "
     "method='geometric')\n-> ((cx, cy, major, minor, angle), inliers, trials, threshold)\n\n"
     "RANSAC with minimal samples from the core's generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT, "ovoidfit_ellipse._core",
    "The compiled core of ovoidfit_ellipse (private: use the package).", -1,
    core_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core(void) {
  import_array();
  return PyModule_Create(&core_module);
}

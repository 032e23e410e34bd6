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

namespace {

// _elementary(name, x[, y]): the layer's own function `name` ("atan2",
// "sin", "cos") elementwise over float64 arrays, for the tests of its
// accuracy.
PyObject *elementary(PyObject * /*self*/, PyObject *args) {
  const char *name = nullptr;
  PyObject *x_obj = nullptr, *y_obj = nullptr;
  PyObject *result = nullptr;
  PyArrayObject *x = nullptr, *y = nullptr, *out = nullptr;
  if (!PyArg_ParseTuple(args, "sO|O:_elementary", &name, &x_obj, &y_obj))
    return nullptr;
  const bool two = std::string_view(name) == "atan2";
  if (!two && std::string_view(name) != "sin" && std::string_view(name) != "cos") {
    PyErr_Format(PyExc_ValueError, "unknown function %s", name);
    return nullptr;
  }
  x = reinterpret_cast<PyArrayObject *>(PyArray_FROMANY(
      x_obj, NPY_DOUBLE, 0, 0, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_ENSURECOPY));
  if (x == nullptr) goto cleanup;
  if (two) {
    if (y_obj == nullptr) {
      PyErr_SetString(PyExc_TypeError, "atan2 takes y and x");
      goto cleanup;
    }
    y = reinterpret_cast<PyArrayObject *>(PyArray_FROMANY(
        y_obj, NPY_DOUBLE, 0, 0, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_ENSURECOPY));
    if (y == nullptr) goto cleanup;
    if (PyArray_SIZE(y) != PyArray_SIZE(x)) {
      PyErr_SetString(PyExc_ValueError, "y and x must have the same size");
      goto cleanup;
    }
  }
  out = reinterpret_cast<PyArrayObject *>(
      PyArray_SimpleNew(PyArray_NDIM(x), PyArray_DIMS(x), NPY_DOUBLE));
  if (out == nullptr) goto cleanup;
  {
    const double *xs = static_cast<const double *>(PyArray_DATA(x));
    const double *ys = two ? static_cast<const double *>(PyArray_DATA(y)) : nullptr;
    double *os = static_cast<double *>(PyArray_DATA(out));
    const npy_intp n = PyArray_SIZE(x);
    // Arguments in the order atan2(y, x): the first array is y.
    for (npy_intp i = 0; i < n; ++i)
      os[i] = two ? ellipse::atan2(xs[i], ys[i])
                  : (name[0] == 's' ? ellipse::sin(xs[i]) : ellipse::cos(xs[i]));
  }
  result = reinterpret_cast<PyObject *>(out);
  out = nullptr;
cleanup:
  Py_XDECREF(out);
  Py_XDECREF(y);
  Py_XDECREF(x);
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
     "or cos(a), elementwise over float64 arrays (for tests)."},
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

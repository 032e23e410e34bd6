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

PyMethodDef core_methods[] = {
    {"_elementary", elementary, METH_VARARGS,
     "_elementary(name, a[, b]) -> ndarray\n\nThe core's own atan2(a, b), sin(a) "
     "or cos(a), elementwise over float64 arrays of one size, in the pinned "
     "floating-point environment (for tests)."},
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

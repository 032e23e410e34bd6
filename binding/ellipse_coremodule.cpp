// ovoidfit_ellipse._core: the compiled core of the ellipse layer.  It takes
// plain NumPy arrays from the Python face (ovoidfit_ellipse) and hands back
// result objects, columns and numbers; the face turns what users hold into
// those arrays and the core's refusals into messages.
//
// Each function checks that its arguments have the plain form it works on
// and returns None when they do not, so that the face can take the quick
// way first and normalise only what needs it.  The single fit holds the
// interpreter lock; a batch copies its sets out of the caller's memory
// while it holds the lock (so that no Python code can move that memory),
// then releases it while the threads fit from the copy, touching no Python
// object, and takes it back between chunks to look at signals and report
// progress.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL ovoidfit_ellipse_core_ARRAY_API
#include <numpy/arrayobject.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string_view>
#include <vector>

#include "batch.h"
#include "conic_fit.h"
#include "elementary.h"
#include "ellipse_methods.h"
#include "fp_environment.h"
#include "memory_owner.h"

namespace {

using ellipse::FitResult;
using ellipse::index_t;
using ellipse::Status;

// The result classes of the face (EllipseFit, Conditioning) and the kinds'
// names, handed over once by _set_result_types, and the interned names of
// their fields.
struct ResultTypes {
  PyTypeObject *fit = nullptr;
  PyTypeObject *conditioning = nullptr;
  PyObject *kinds[4] = {};
  PyObject *empty = nullptr;  // ()
} types;

// EllipseFit's fields in order, then Conditioning's.
enum Field {
  f_coefficients, f_residual_norm, f_rank, f_kind, f_center, f_semi_axes, f_angle,
  f_n_points, f_tau, f_conditioning, f_conditioned, f_offset, f_scale, kFields
};
const char *const kFieldNames[kFields] = {
    "coefficients", "residual_norm", "rank", "kind", "center", "semi_axes", "angle",
    "n_points", "tau", "conditioning", "conditioned_coefficients", "offset", "scale"};
PyObject *field_names[kFields] = {};

const char *const kKindNames[4] = {"ellipse", "hyperbola", "parabola", "degenerate"};

// Py_NewRef, which Python 3.9 lacks.
inline PyObject *new_ref(PyObject *obj) {
  Py_INCREF(obj);
  return obj;
}

// ---------------------------------------------------------------------------
// Arguments

// The points as a PointSet when obj is an ndarray (not a subclass, which
// may hold a mask or other meaning) of native float64 with shape (N, 2).
bool plain_points(PyObject *obj, ellipse::PointSet *set) {
  if (!PyArray_CheckExact(obj)) return false;
  PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(obj);
  if (PyArray_NDIM(arr) != 2 || PyArray_DIM(arr, 1) != 2) return false;
  PyArray_Descr *descr = PyArray_DESCR(arr);
  if (descr->type_num != NPY_DOUBLE || !PyArray_ISNBO(descr->byteorder)) return false;
  set->base = static_cast<const char *>(PyArray_DATA(arr));
  set->count = PyArray_DIM(arr, 0);
  set->row_stride = PyArray_STRIDE(arr, 0);
  set->column_stride = PyArray_STRIDE(arr, 1);
  return true;
}

// tau (None or a float that is finite and not negative) and condition (a
// bool) as FitOptions; false when they are of another form.
bool plain_options(PyObject *tau, PyObject *condition, ellipse::FitOptions *options) {
  if (condition != Py_True && condition != Py_False) return false;
  options->condition = condition == Py_True;
  if (tau == Py_None) {
    options->tau_given = false;
    return true;
  }
  if (!PyFloat_CheckExact(tau)) return false;
  const double value = PyFloat_AS_DOUBLE(tau);
  // The face refuses the others with its message.
  if (!(value >= 0.0 && value <= 1.7976931348623157e308)) return false;
  options->tau_given = true;
  options->tau = value;
  return true;
}

// ---------------------------------------------------------------------------
// Results

// A tuple of the doubles v[0..n-1] (float32 values widened exactly).
template <typename Real>
PyObject *float_tuple(const Real *v, int n) {
  PyObject *t = PyTuple_New(n);
  if (t == nullptr) return nullptr;
  for (int i = 0; i < n; ++i) {
    PyObject *f = PyFloat_FromDouble(static_cast<double>(v[i]));
    if (f == nullptr) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, i, f);
  }
  return t;
}

PyObject *float_pair(const double v[2]) { return float_tuple(v, 2); }

// A new instance of a result class, its fields set without the frozen
// dataclass's __setattr__ (as object.__setattr__ does).
PyObject *new_result(PyTypeObject *type, PyObject *const *values, int first, int count) {
  PyObject *self = PyBaseObject_Type.tp_new(type, types.empty, nullptr);
  if (self == nullptr) return nullptr;
  for (int i = 0; i < count; ++i) {
    if (PyObject_GenericSetAttr(self, field_names[first + i], values[i]) < 0) {
      Py_DECREF(self);
      return nullptr;
    }
  }
  return self;
}

// The EllipseFit of a fitted set.
PyObject *fit_object(const FitResult &r) {
  PyObject *values[kFields] = {};
  PyObject *result = nullptr;
  const bool ellipse = r.kind == ellipse::Kind::ellipse;
  values[f_coefficients] = float_tuple(r.coefficients, ellipse::kUnknowns);
  values[f_residual_norm] = PyFloat_FromDouble(r.residual_norm);
  values[f_rank] = PyLong_FromLong(r.rank);
  values[f_kind] = new_ref(types.kinds[static_cast<int>(r.kind)]);
  values[f_center] = ellipse ? float_pair(r.center) : new_ref(Py_None);
  values[f_semi_axes] = ellipse ? float_pair(r.semi_axes) : new_ref(Py_None);
  values[f_angle] = ellipse ? PyFloat_FromDouble(r.angle) : new_ref(Py_None);
  values[f_n_points] = PyLong_FromSsize_t(r.n_points);
  values[f_tau] = PyFloat_FromDouble(r.tau);
  values[f_conditioned] = float_tuple(r.conditioned, ellipse::kUnknowns);
  values[f_offset] = float_pair(r.offset);
  values[f_scale] = PyFloat_FromDouble(r.scale);
  for (int i = 0; i < kFields; ++i)
    if (values[i] == nullptr && i != f_conditioning) goto cleanup;
  values[f_conditioning] = new_result(types.conditioning, &values[f_offset], f_offset, 2);
  if (values[f_conditioning] == nullptr) goto cleanup;
  result = new_result(types.fit, values, 0, f_offset);
cleanup:
  for (PyObject *v : values) Py_XDECREF(v);
  return result;
}

// A refusal as (status, n_points, first, count, x, y, bound), the numbers
// of its message.
PyObject *refusal_tuple(Status status, index_t n_points, const ellipse::Refusal &r) {
  return Py_BuildValue("(innnddd)", static_cast<int>(status), n_points, r.first, r.count, r.x,
                       r.y, r.bound);
}

// ---------------------------------------------------------------------------
// fit(points, tau, condition)

PyObject *fit(PyObject * /*self*/, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "fit(points, tau, condition) takes 3 arguments");
    return nullptr;
  }
  if (types.fit == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the result types are not set");
    return nullptr;
  }
  ellipse::PointSet points;
  ellipse::FitOptions options;
  if (!plain_points(args[0], &points) || !plain_options(args[1], args[2], &options))
    Py_RETURN_NONE;
  // The points may be a view of memory that its owner has freed (Python
  // code resized it after the view was made); nothing runs between this
  // check and the fit, which reads the points.
  memory_owner::LiveMemory live;
  if (!memory_owner::live_or_refuse(&live, reinterpret_cast<PyArrayObject *>(args[0]),
                                    "points"))
    return nullptr;
  // One workspace for the calls on this thread, kept from call to call.
  static thread_local ellipse::Workspace work;
  FitResult r;
  ellipse::fit_conic(points, options, work, &r);
  live.release();
  if (r.status == Status::out_of_memory) return PyErr_NoMemory();
  if (r.status != Status::fitted) return refusal_tuple(r.status, r.n_points, r.refusal);
  return fit_object(r);
}

// ---------------------------------------------------------------------------
// fit_sets(sets, points, offsets, tau, condition, workers, between)

// The columns of a batch of k sets, as NumPy arrays, and the pointers the
// core writes through.
struct Columns {
  enum { center, semi_axes, angle, coefficients, residual_norm, rank, kind, n_points, status,
         conditioned, offset, scale, tau, count };
  PyObject *arrays[count] = {};
  ellipse::BatchColumns pointers;

  bool allocate(npy_intp k) {
    struct Shape { int type; int width; };
    const Shape shapes[count] = {
        {NPY_DOUBLE, 2}, {NPY_DOUBLE, 2}, {NPY_DOUBLE, 0}, {NPY_DOUBLE, 5}, {NPY_DOUBLE, 0},
        {NPY_INT32, 0},  {NPY_INT8, 0},   {NPY_INT64, 0},  {NPY_INT8, 0},   {NPY_FLOAT, 5},
        {NPY_DOUBLE, 2}, {NPY_DOUBLE, 0}, {NPY_DOUBLE, 0}};
    for (int c = 0; c < count; ++c) {
      npy_intp dims[2] = {k, shapes[c].width};
      arrays[c] = PyArray_SimpleNew(shapes[c].width ? 2 : 1, dims, shapes[c].type);
      if (arrays[c] == nullptr) return false;
    }
    auto data = [this](int c) { return PyArray_DATA(reinterpret_cast<PyArrayObject *>(arrays[c])); };
    pointers.center = static_cast<double *>(data(center));
    pointers.semi_axes = static_cast<double *>(data(semi_axes));
    pointers.angle = static_cast<double *>(data(angle));
    pointers.coefficients = static_cast<double *>(data(coefficients));
    pointers.residual_norm = static_cast<double *>(data(residual_norm));
    pointers.rank = static_cast<std::int32_t *>(data(rank));
    pointers.kind = static_cast<std::int8_t *>(data(kind));
    pointers.n_points = static_cast<std::int64_t *>(data(n_points));
    pointers.status = static_cast<std::int8_t *>(data(status));
    pointers.conditioned = static_cast<float *>(data(conditioned));
    pointers.offset = static_cast<double *>(data(offset));
    pointers.scale = static_cast<double *>(data(scale));
    pointers.tau = static_cast<double *>(data(tau));
    return true;
  }

  ~Columns() {
    for (PyObject *a : arrays) Py_XDECREF(a);
  }
};

// Whether every item of a list or tuple is a plain point array.
bool all_plain(PyObject *items) {
  const Py_ssize_t k = PyTuple_GET_SIZE(items);
  ellipse::PointSet set;
  for (Py_ssize_t i = 0; i < k; ++i)
    if (!plain_points(PyTuple_GET_ITEM(items, i), &set)) return false;
  return true;
}

// The offsets of the sets of one point array (rows offsets[i]:offsets[i+1]
// of its M rows); false with ValueError when they do not describe them.
bool read_offsets(PyObject *points_obj, PyObject *offsets_obj, std::vector<std::int64_t> *out) {
  ellipse::PointSet all;
  if (!plain_points(points_obj, &all)) {
    PyErr_SetString(PyExc_ValueError, "points must be a float64 array of shape (M, 2)");
    return false;
  }
  if (!PyArray_CheckExact(offsets_obj)) {
    PyErr_SetString(PyExc_ValueError, "offsets must be an int64 array");
    return false;
  }
  PyArrayObject *offsets = reinterpret_cast<PyArrayObject *>(offsets_obj);
  if (PyArray_NDIM(offsets) != 1 || PyArray_DIM(offsets, 0) < 1 ||
      PyArray_TYPE(offsets) != NPY_INT64 || !PyArray_ISCARRAY_RO(offsets) ||
      !PyArray_ISNOTSWAPPED(offsets)) {
    PyErr_SetString(PyExc_ValueError,
                    "offsets must be a contiguous 1-D int64 array of k + 1 elements");
    return false;
  }
  // Read right after their memory is checked (and copied out below).
  memory_owner::LiveMemory live;
  if (!memory_owner::live_or_refuse(&live, offsets, "offsets")) return false;
  const std::int64_t *o = static_cast<const std::int64_t *>(PyArray_DATA(offsets));
  const npy_intp k = PyArray_DIM(offsets, 0) - 1;
  if (o[0] != 0 || o[k] != all.count) {
    PyErr_Format(PyExc_ValueError, "offsets must run from 0 to the %zd points", all.count);
    return false;
  }
  for (npy_intp i = 0; i < k; ++i) {
    if (o[i + 1] < o[i]) {
      PyErr_Format(PyExc_ValueError, "offsets must not decrease (at set %zd)",
                   static_cast<Py_ssize_t>(i));
      return false;
    }
  }
  out->assign(o, o + k + 1);
  return true;
}

// The caller's side of a batch (ellipse::BatchCaller).  Each round locates
// its sets afresh, with the lock held: between rounds, Python code (the
// progress callable, other threads) may have resized or replaced the
// arrays.  The lock is released while the threads fit; between chunks,
// with the lock taken back for a moment, come the signals (Ctrl-C raises
// KeyboardInterrupt) and the progress callable.  A stop leaves the
// exception set.
//
// A set may be a view of memory that its owner has freed or moved, before
// the batch or between its rounds.  So before the batch, each array is
// checked against its owner's memory (which may run Python code: an
// exporter's buffer methods), and what a round's copy then needs is at
// hand: for an array whose memory an ndarray owns, that ndarray, against
// whose memory each round checks the array again without running any
// Python code; for one whose memory another buffer exporter owns (ctypes,
// bytearray, mmap, ...), which only a request for its buffer could tell
// again, a copy made right after the check, which the batch fits instead.
struct LockedCaller {
  PyThreadState *saved = nullptr;
  PyObject *progress = nullptr;
  // The listed sets (a tuple holding them), or one point array and the
  // offsets of its sets.
  PyObject *items = nullptr;
  PyObject *points = nullptr;
  std::vector<std::int64_t> offsets;
  bool failed = false;
  // For each array (the sets, or the one point array), when it is not the
  // owner of its memory: the ndarray that owns it, or its copy (new
  // references; both null when the owner tells nothing).  Empty when no
  // array has an owner.
  struct Memory {
    PyObject *owner = nullptr;
    PyObject *copy = nullptr;
  };
  std::vector<Memory> memory;

  // Checks every array against its owner's memory, before the batch.
  bool check_memory() {
    const Py_ssize_t count = items != nullptr ? PyTuple_GET_SIZE(items) : 1;
    memory_owner::LiveMemory live;
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject *obj = items != nullptr ? PyTuple_GET_ITEM(items, i) : points;
      PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(obj);
      if (PyArray_BASE(arr) == nullptr) continue;  // memory of its own
      if (memory.empty()) memory.resize(static_cast<std::size_t>(count));
      char set_name[48];
      const char *what = "points";
      if (items != nullptr) {
        PyOS_snprintf(set_name, sizeof set_name, "point set %zd", i);
        what = set_name;
      }
      if (!memory_owner::live_or_refuse(&live, arr, what)) return false;
      Memory &m = memory[static_cast<std::size_t>(i)];
      if (live.exporter()) {
        m.copy = PyArray_NewCopy(arr, NPY_CORDER);
        if (m.copy == nullptr) return false;
      } else {
        m.owner = reinterpret_cast<PyObject *>(live.owner_array());
        Py_XINCREF(m.owner);
      }
      live.release();
    }
    return true;
  }

  // The array of entry i (a set, or the point array for 0) as the batch
  // reads it, and whether it still lies in its owner's memory.
  PyObject *array(Py_ssize_t i, bool *lies) const {
    PyObject *obj = items != nullptr ? PyTuple_GET_ITEM(items, i) : points;
    *lies = true;
    if (memory.empty()) return obj;
    const Memory &m = memory[static_cast<std::size_t>(i)];
    if (m.copy != nullptr) return m.copy;
    *lies = memory_owner::lies_in_array(reinterpret_cast<PyArrayObject *>(obj),
                                        reinterpret_cast<PyArrayObject *>(m.owner));
    return obj;
  }

  bool locate(index_t i, ellipse::PointSet *set) {
    bool lies = true;
    if (items != nullptr) {
      PyObject *obj = array(i, &lies);
      if (plain_points(obj, set) && lies) return true;
      PyErr_Format(PyExc_ValueError,
                   lies ? "point set %zd changed during the batch"
                        : "point set %zd: its memory was resized or freed during the batch",
                   static_cast<Py_ssize_t>(i));
      return false;
    }
    ellipse::PointSet all;
    PyObject *obj = array(0, &lies);
    if (!plain_points(obj, &all) || all.count != offsets.back() || !lies) {
      PyErr_SetString(PyExc_ValueError,
                      lies ? "the points changed during the batch"
                           : "the points' memory was resized or freed during the batch");
      return false;
    }
    *set = all;
    set->base = all.base + offsets[i] * all.row_stride;
    set->count = offsets[i + 1] - offsets[i];
    return true;
  }

  bool between(index_t done) {
    PyEval_RestoreThread(saved);
    bool go_on = PyErr_CheckSignals() == 0;
    if (go_on && progress != Py_None) {
      PyObject *r = PyObject_CallFunction(progress, "n", static_cast<Py_ssize_t>(done));
      go_on = r != nullptr;
      Py_XDECREF(r);
    }
    failed = failed || !go_on;
    saved = PyEval_SaveThread();
    return go_on;
  }

  ellipse::BatchCaller hooks() {
    return ellipse::BatchCaller{
        [this](index_t i, ellipse::PointSet *set) { return locate(i, set); },
        [this] { saved = PyEval_SaveThread(); }, [this] { PyEval_RestoreThread(saved); },
        [this](index_t done) { return between(done); }};
  }

  ~LockedCaller() {
    for (Memory &m : memory) {
      Py_XDECREF(m.owner);
      Py_XDECREF(m.copy);
    }
    Py_XDECREF(items);
  }
};

PyObject *refusal_list(const ellipse::Batch &batch) {
  PyObject *list = PyList_New(0);
  if (list == nullptr) return nullptr;
  for (const ellipse::SetRefusal &r : batch.refusals()) {
    PyObject *item = refusal_tuple(r.status, r.n_points, r.refusal);
    PyObject *entry = item ? Py_BuildValue("(nN)", r.set, item) : nullptr;
    if (entry == nullptr || PyList_Append(list, entry) < 0) {
      Py_XDECREF(entry);
      Py_DECREF(list);
      return nullptr;
    }
    Py_DECREF(entry);
  }
  return list;
}

// Whether the batch ran short of memory: it said so, a set said so, or a
// refusal could not be recorded.
bool ran_short(const ellipse::Batch &batch, index_t sets, const std::int8_t *status) {
  if (batch.out_of_memory()) return true;
  index_t refused = 0;
  for (index_t i = 0; i < sets; ++i) refused += status[i] != 0;
  if (refused != static_cast<index_t>(batch.refusals().size())) return true;
  for (const ellipse::SetRefusal &r : batch.refusals())
    if (r.status == Status::out_of_memory) return true;
  return false;
}

PyObject *fit_sets(PyObject * /*self*/, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 7) {
    PyErr_SetString(PyExc_TypeError,
                    "fit_sets(sets, points, offsets, tau, condition, workers, progress) takes 7 "
                    "arguments");
    return nullptr;
  }
  PyObject *sets = args[0], *progress = args[6];
  ellipse::FitOptions options;
  if (!plain_options(args[3], args[4], &options)) Py_RETURN_NONE;
  const long workers = PyLong_AsLong(args[5]);
  if (workers == -1 && PyErr_Occurred()) return nullptr;
  if (workers < 1) {
    PyErr_SetString(PyExc_ValueError, "workers must be at least 1");
    return nullptr;
  }
  if (progress != Py_None && !PyCallable_Check(progress)) {
    PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
    return nullptr;
  }
  LockedCaller caller;
  caller.progress = progress;
  Py_ssize_t k = 0;
  if (sets != Py_None) {
    if (!PyList_CheckExact(sets) && !PyTuple_CheckExact(sets)) Py_RETURN_NONE;
    // A tuple of its own keeps every set alive for the batch.
    caller.items = PySequence_Tuple(sets);
    if (caller.items == nullptr) return nullptr;
    if (!all_plain(caller.items)) Py_RETURN_NONE;
    k = PyTuple_GET_SIZE(caller.items);
  } else {
    caller.points = args[1];
    try {
      if (!read_offsets(args[1], args[2], &caller.offsets)) return nullptr;
    } catch (const std::bad_alloc &) {
      return PyErr_NoMemory();
    }
    k = static_cast<Py_ssize_t>(caller.offsets.size()) - 1;
  }
  try {
    if (!caller.check_memory()) return nullptr;
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  }
  Columns columns;
  if (!columns.allocate(k)) return nullptr;
  PyObject *result = nullptr;
  try {
    ellipse::Batch batch(k, options, columns.pointers);
    const bool completed =
        batch.run(static_cast<int>(std::min<long>(workers, 1024)), caller.hooks());
    if (!completed || caller.failed) {
      if (batch.out_of_memory()) return PyErr_NoMemory();
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the batch was stopped");
      return nullptr;
    }
    if (ran_short(batch, k, columns.pointers.status)) return PyErr_NoMemory();
    PyObject *refused = refusal_list(batch);
    if (refused == nullptr) return nullptr;
    result = PyTuple_New(Columns::count + 1);
    if (result == nullptr) {
      Py_DECREF(refused);
      return nullptr;
    }
    for (int c = 0; c < Columns::count; ++c) {
      PyTuple_SET_ITEM(result, c, columns.arrays[c]);
      columns.arrays[c] = nullptr;
    }
    PyTuple_SET_ITEM(result, Columns::count, refused);
  } catch (const std::bad_alloc &) {
    Py_CLEAR(result);
    return PyErr_NoMemory();
  }
  return result;
}

// ---------------------------------------------------------------------------
// _set_result_types(EllipseFit, Conditioning)

PyObject *set_result_types(PyObject * /*self*/, PyObject *args) {
  PyObject *fit_type = nullptr, *conditioning_type = nullptr;
  if (!PyArg_ParseTuple(args, "O!O!:_set_result_types", &PyType_Type, &fit_type,
                        &PyType_Type, &conditioning_type))
    return nullptr;
  Py_XSETREF(types.fit, reinterpret_cast<PyTypeObject *>(new_ref(fit_type)));
  Py_XSETREF(types.conditioning,
             reinterpret_cast<PyTypeObject *>(new_ref(conditioning_type)));
  Py_RETURN_NONE;
}

// _classify((c1, ..., c5)): the kind of the conic with these conditioned
// coefficients and, for an ellipse, (u0, v0, major, minor, angle), for the
// tests and the accuracy benchmark.
PyObject *classify(PyObject * /*self*/, PyObject *args) {
  double k[ellipse::kUnknowns];
  if (!PyArg_ParseTuple(args, "(ddddd):_classify", &k[0], &k[1], &k[2], &k[3], &k[4]))
    return nullptr;
  ellipse::Geometry g{};
  ellipse::Kind kind;
  {
    floating_point::PinnedFloatingPoint pinned;
    kind = ellipse::classify(k, &g);
  }
  PyObject *name = types.kinds[static_cast<int>(kind)];
  if (kind != ellipse::Kind::ellipse) return Py_BuildValue("(OO)", name, Py_None);
  return Py_BuildValue("(O(ddddd))", name, g.u0, g.v0, g.major, g.minor, g.angle);
}

// _ellipse_points(x0, y0, major, minor, angle, count): count points on the
// ellipse, an array of shape (count, 2), for EllipseFit.points.
PyObject *ellipse_points(PyObject * /*self*/, PyObject *args) {
  double x0, y0, major, minor, angle;
  Py_ssize_t count;
  if (!PyArg_ParseTuple(args, "dddddn:_ellipse_points", &x0, &y0, &major, &minor, &angle,
                        &count))
    return nullptr;
  if (count < 1) {
    PyErr_SetString(PyExc_ValueError, "count must be positive");
    return nullptr;
  }
  npy_intp dims[2] = {count, 2};
  PyObject *out = PyArray_SimpleNew(2, dims, NPY_DOUBLE);
  if (out == nullptr) return nullptr;
  ellipse::ellipse_points(x0, y0, major, minor, angle, count,
                          static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out))));
  return out;
}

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
  // Owned copies, each made right after its memory is checked, once both
  // are converted: a conversion that runs Python code cannot change what
  // the loop reads.
  a = memory_owner::taken_array(a_obj, NPY_DOUBLE, 0, 0);
  if (a == nullptr) goto cleanup;
  if (two) {
    b = memory_owner::taken_array(b_obj, NPY_DOUBLE, 0, 0);
    if (b == nullptr) goto cleanup;
  }
  Py_SETREF(a, memory_owner::checked_copy(a, NPY_DOUBLE, 0, "a"));
  if (a == nullptr) goto cleanup;
  if (two) {
    Py_SETREF(b, memory_owner::checked_copy(b, NPY_DOUBLE, 0, "b"));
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

// _check_memory(array, what): None when the ndarray lies in its owner's
// memory; ValueError naming `what` when its owner has freed or moved that
// memory (for the face, before NumPy reads an array of the caller's).
PyObject *check_memory(PyObject * /*self*/, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyArray_Check(args[0]) || !PyUnicode_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "_check_memory(array, what) takes an ndarray and a str");
    return nullptr;
  }
  const char *what = PyUnicode_AsUTF8(args[1]);
  if (what == nullptr) return nullptr;
  memory_owner::LiveMemory live;
  if (!memory_owner::live_or_refuse(&live, reinterpret_cast<PyArrayObject *>(args[0]), what))
    return nullptr;
  Py_RETURN_NONE;
}

// The table stores a function taking keywords under PyCFunction's type;
// METH_KEYWORDS tells the interpreter to call it with three arguments.
PyCFunction keywords(PyCFunctionWithKeywords function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

PyMethodDef core_methods[] = {
    {"fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit)), METH_FASTCALL,
     "fit(points, tau, condition) -> EllipseFit, refusal tuple or None\n\n"
     "The fit of one (N, 2) float64 ndarray of points (any strides): an EllipseFit, or\n"
     "(status, n_points, first, count, x, y, bound) for a refused set, or None when the\n"
     "arguments are not of that plain form (tau None or a finite float >= 0, condition\n"
     "a bool)."},
    {"fit_sets", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit_sets)),
     METH_FASTCALL,
     "fit_sets(sets, points, offsets, tau, condition, workers, progress) -> tuple or None\n\n"
     "The fits of a list or tuple of (N, 2) float64 ndarrays (points and offsets None),\n"
     "or of the rows offsets[i]:offsets[i+1] of one (M, 2) float64 array (sets None),\n"
     "on `workers` threads.  Returns the columns center, semi_axes, angle,\n"
     "coefficients, residual_norm, rank, kind, n_points, status, conditioned, offset,\n"
     "scale, tau and the list of refusals (set, (status, n_points, first, count, x, y,\n"
     "bound)); None when a listed set or an option is not of the plain form.\n"
     "progress(done) is called between chunks when it is not None."},
    {"_check_memory", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(check_memory)),
     METH_FASTCALL,
     "_check_memory(array, what) -> None\n\nValueError (naming what) when the array does not "
     "lie in its owner's memory:\nthe owner freed or moved it after the array was made."},
    {"_set_result_types", set_result_types, METH_VARARGS,
     "_set_result_types(EllipseFit, Conditioning)\n\nThe classes of the results fit "
     "returns (once, at import)."},
    {"_classify", classify, METH_VARARGS,
     "_classify((c1, c2, c3, c4, c5)) -> (kind, (u0, v0, major, minor, angle) or None)\n\n"
     "The classification of conditioned coefficients (for tests)."},
    {"_ellipse_points", ellipse_points, METH_VARARGS,
     "_ellipse_points(x0, y0, major, minor, angle, count) -> ndarray\n\nPoints on an "
     "ellipse, for EllipseFit.points."},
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
     "_geometric_fit(points, weights=None, start=None, max_iterations=100, resolution=0.01)\n"
     "-> ((cx, cy, major, minor, angle), iterations, converged)\n\n"
     "The orthogonal-distance fit from start (default: the direct fit)."},
    {"_method_fit", keywords(ellipse_methods::method_fit), METH_VARARGS | METH_KEYWORDS,
     "_method_fit(points, weights, method) -> (ellipse, coefficients, conditioned, offset, "
     "scale, residual_norm, iterations, converged)\n\nThe direct or geometric fit with "
     "what the face's EllipseFit holds (iterations -1 and converged None for the direct fit)."},
    {"_distances", keywords(ellipse_methods::distances), METH_VARARGS | METH_KEYWORDS,
     "_distances(points, ellipse, one_by_one=False) -> ndarray\n\nSigned orthogonal "
     "distances of the points from the ellipse, negative inside (one_by_one: the plain "
     "loop, for the tests of the side-by-side one)."},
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
    {"_auto_keeps_conic", keywords(ellipse_methods::auto_keeps_conic),
     METH_VARARGS | METH_KEYWORDS,
     "_auto_keeps_conic(points, ellipse, weights=None) -> bool\n\nWhether method \"auto\" "
     "keeps the conic fit's ellipse: the points go more than 270 degrees round it and lie "
     "near it."},
    {"_random", keywords(ellipse_methods::random_numbers), METH_VARARGS | METH_KEYWORDS,
     "_random(seed, count) -> ndarray of uint64\n\nThe generator's first outputs."},
    {"_random_below", keywords(ellipse_methods::random_below), METH_VARARGS | METH_KEYWORDS,
     "_random_below(seed, bound, count) -> ndarray of uint64\n\n"
     "Unbiased integers on 0..bound-1."},
    {"_random_subsets", keywords(ellipse_methods::random_subsets), METH_VARARGS | METH_KEYWORDS,
     "_random_subsets(seed, n, k, count) -> ndarray of shape (count, k), uint64\n\n"
     "Uniform k-subsets of 0..n-1, each in increasing order, from one generator."},
    {"_auto_test", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ellipse_methods::auto_test)),
     METH_FASTCALL,
     "_auto_test(points, cx, cy, a, b, angle) -> bool\n\n_auto_keeps_conic of a conic fit's "
     "ellipse (angle in degrees), without the checks its fit has made: for fit_ellipse."},
    {"_sets_cover", keywords(ellipse_methods::sets_cover), METH_VARARGS | METH_KEYWORDS,
     "_sets_cover(points, offsets, center, semi_axes, angle) -> ndarray of bool\n\n"
     "For each set of a batch, _auto_keeps_conic of its ellipse (angle in degrees; NaN "
     "geometry: False)."},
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

// The module's constants: the default tolerance, the kinds in the order of
// their codes, and the status codes of refusals.
int add_constants(PyObject *module) {
  types.empty = PyTuple_New(0);
  if (types.empty == nullptr) return -1;
  for (int i = 0; i < kFields; ++i) {
    field_names[i] = PyUnicode_InternFromString(kFieldNames[i]);
    if (field_names[i] == nullptr) return -1;
  }
  PyObject *kinds = PyTuple_New(4);
  if (kinds == nullptr) return -1;
  for (int i = 0; i < 4; ++i) {
    types.kinds[i] = PyUnicode_InternFromString(kKindNames[i]);
    if (types.kinds[i] == nullptr) {
      Py_DECREF(kinds);
      return -1;
    }
    PyTuple_SET_ITEM(kinds, i, new_ref(types.kinds[i]));
  }
  if (PyModule_AddObject(module, "KINDS", kinds) < 0) {
    Py_DECREF(kinds);
    return -1;
  }
  struct Constant { const char *name; long value; };
  const Constant statuses[] = {
      {"FITTED", static_cast<long>(Status::fitted)},
      {"TOO_FEW_POINTS", static_cast<long>(Status::too_few_points)},
      {"NOT_FINITE", static_cast<long>(Status::not_finite)},
      {"TOO_FEW_DISTINCT", static_cast<long>(Status::too_few_distinct)},
      {"OVERFLOW", static_cast<long>(Status::overflow)},
      {"TOO_MANY_POINTS", static_cast<long>(Status::too_many_points)},
      {"MIN_POINTS", static_cast<long>(ellipse::kMinPoints)},
      {"MAX_POINTS", static_cast<long>(ellipse::kMaxPoints)},
  };
  for (const Constant &c : statuses)
    if (PyModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
  PyObject *tau = PyFloat_FromDouble(ellipse::kDefaultTau);
  if (tau == nullptr || PyModule_AddObject(module, "DEFAULT_TAU", tau) < 0) {
    Py_XDECREF(tau);
    return -1;
  }
  return 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__core(void) {
  import_array();
  PyObject *module = PyModule_Create(&core_module);
  if (module != nullptr && add_constants(module) < 0) Py_CLEAR(module);
  return module;
}

// Runs the golden problems through the kernel, and those of the ellipse
// layer through its core, without Python: for builds where no Python of the
// target is at hand (cross compilers under an emulator).
//
//   golden_driver PROBLEMS RESULTS [LAYER_PROBLEMS LAYER_RESULTS]
//
// PROBLEMS is the file that `golden/check.py problems` writes: the magic
// "OVGP", the problem count, then per problem the routine's index (diff,
// h12, hfti, fitqdr, ovoidfit) and its kernel arguments in the kernel's
// order, each as a 64-bit byte count and the bytes.  RESULTS receives the
// magic "OVGR", the count, then per problem the routine's outputs in a fixed
// order, each as a byte count and the bytes; `golden/check.py` digests them.
// Every number is little-endian, as on every target this runs on.
//
// LAYER_PROBLEMS is the file that `golden/check.py problems` writes beside
// PROBLEMS (tests/golden/layer.py): "OVLP", the count, then per problem its
// point count, the points as float64 pairs, whether tau is given, tau and
// condition.  LAYER_RESULTS receives "OVLR", the count, then per problem
// the fields of the fit as one row of the batch's columns, each as a byte
// count and the bytes, in the order of layer.py's OUTPUTS.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "columns.h"
#include "conic_fit.h"
#include "ovoidfit.h"

namespace {

// One argument: its bytes, held in doubles so that every element type is
// aligned, and never empty, so that its address is always valid.
struct Blob {
  std::vector<double> store;
  std::uint64_t size = 0;
  void *data() { return store.data(); }
  float *f() { return static_cast<float *>(data()); }
  int *i() { return static_cast<int *>(data()); }
  double *d() { return static_cast<double *>(data()); }
};

bool read_exact(std::FILE *in, void *dst, std::uint64_t size) {
  return size == 0 || std::fread(dst, 1, size, in) == size;
}

template <typename T>
bool read_value(std::FILE *in, T *value) {
  return read_exact(in, value, sizeof *value);
}

bool write_exact(std::FILE *out, const void *src, std::uint64_t size) {
  return size == 0 || std::fwrite(src, 1, size, out) == size;
}

bool write_output(std::FILE *out, const void *src, std::uint64_t size) {
  return write_exact(out, &size, sizeof size) && write_exact(out, src, size);
}

bool write_outputs(std::FILE *out, std::vector<Blob> &args,
                   std::initializer_list<int> which) {
  const std::uint32_t count = static_cast<std::uint32_t>(which.size());
  if (!write_exact(out, &count, sizeof count)) return false;
  for (int k : which)
    if (!write_output(out, args[k].data(), args[k].size)) return false;
  return true;
}

// The kernel call of one problem, and its outputs; false when the arguments
// do not fit the routine.
bool run(std::FILE *out, std::uint32_t routine, std::vector<Blob> &a) {
  static const std::size_t arg_counts[] = {2, 11, 13, 9, 6};
  if (routine >= 5 || a.size() != arg_counts[routine]) return false;
  switch (routine) {
    case 0: {  // diff
      const float result = diff(a[0].f(), a[1].f());
      const std::uint32_t count = 1;
      return write_exact(out, &count, sizeof count) &&
             write_output(out, &result, sizeof result);
    }
    case 1:  // h12: u, up, c
      h12(a[0].i(), a[1].i(), a[2].i(), a[3].i(), a[4].f(), a[5].i(), a[6].f(),
          a[7].f(), a[8].i(), a[9].i(), a[10].i());
      return write_outputs(out, a, {4, 6, 7});
    case 2:  // hfti: a, b, krank, rnorm, h, g, ip
      hfti(a[0].f(), a[1].i(), a[2].i(), a[3].i(), a[4].f(), a[5].i(), a[6].i(),
           a[7].f(), a[8].i(), a[9].f(), a[10].f(), a[11].f(), a[12].i());
      return write_outputs(out, a, {0, 4, 8, 9, 10, 11, 12});
    case 3:  // fitqdr: a, b, krank, rnorm
      fitqdr(a[0].i(), a[1].i(), a[2].f(), a[3].f(), a[4].d(), a[5].d(), a[6].f(),
             a[7].i(), a[8].f());
      return write_outputs(out, a, {2, 3, 7, 8});
    case 4:  // ovoidfit: bb, rnorm
      ovoidfit(a[0].i(), a[1].d(), a[2].d(), a[3].f(), a[4].f(), a[5].f());
      return write_outputs(out, a, {3, 5});
  }
  return false;
}

// The layer's problems: each set fitted by the core, its result stored as
// one row of columns and written field by field.
bool run_layer(const char *problems_path, const char *results_path) {
  std::FILE *in = std::fopen(problems_path, "rb");
  if (in == nullptr) {
    std::perror(problems_path);
    return false;
  }
  std::FILE *out = std::fopen(results_path, "wb");
  if (out == nullptr) {
    std::perror(results_path);
    std::fclose(in);
    return false;
  }
  char magic[4];
  std::uint32_t count = 0;
  bool ok = read_exact(in, magic, 4) && std::memcmp(magic, "OVLP", 4) == 0 &&
            read_value(in, &count) && write_exact(out, "OVLR", 4) &&
            write_exact(out, &count, sizeof count);
  ellipse::Workspace work;
  for (std::uint32_t p = 0; ok && p < count; ++p) {
    std::int64_t n = 0;
    std::uint8_t tau_given = 0, condition = 0;
    double tau = 0.0;
    ok = read_value(in, &n) && n >= 0 && n < (std::int64_t{1} << 26);
    std::vector<double> points(2 * static_cast<std::size_t>(ok ? n : 0) + 2);
    ok = ok && read_exact(in, points.data(), 16 * static_cast<std::uint64_t>(n)) &&
         read_value(in, &tau_given) && read_value(in, &tau) && read_value(in, &condition);
    if (!ok) break;
    ellipse::PointSet set;
    set.base = reinterpret_cast<const char *>(points.data());
    set.count = n;
    ellipse::FitOptions options;
    options.condition = condition != 0;
    options.tau_given = tau_given != 0;
    options.tau = tau;
    ellipse::FitResult r;
    ellipse::fit_conic(set, options, work, &r);
    double center[2], semi_axes[2], angle, coefficients[5], residual_norm, offset[2], scale,
        tau_used, conditioned[5];
    std::int32_t rank;
    std::int64_t n_points;
    std::int8_t kind, status;
    const ellipse::BatchColumns row{center, semi_axes, &angle, coefficients, &residual_norm,
                                    offset, &scale, &tau_used, conditioned, &rank, &n_points,
                                    &kind, &status};
    row.store(0, r);
    // The conic fit's conditioned coefficients are float32 values.
    float conditioned32[5];
    for (int j = 0; j < 5; ++j) conditioned32[j] = static_cast<float>(conditioned[j]);
    const std::int64_t first = r.refusal.first, refused = r.refusal.count;
    unsigned char refusal[40];
    std::memcpy(refusal, &first, 8);
    std::memcpy(refusal + 8, &refused, 8);
    std::memcpy(refusal + 16, &r.refusal.x, 8);
    std::memcpy(refusal + 24, &r.refusal.y, 8);
    std::memcpy(refusal + 32, &r.refusal.bound, 8);
    ok = write_output(out, &status, 1) && write_output(out, &rank, 4) &&
         write_output(out, &kind, 1) && write_output(out, &n_points, 8) &&
         write_output(out, coefficients, 40) && write_output(out, conditioned32, 20) &&
         write_output(out, &residual_norm, 8) && write_output(out, offset, 16) &&
         write_output(out, &scale, 8) && write_output(out, center, 16) &&
         write_output(out, semi_axes, 16) && write_output(out, &angle, 8) &&
         write_output(out, refusal, 40);
  }
  std::fclose(in);
  if (std::fclose(out) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "%s: not a layer problem file, or a write error\n", problems_path);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s PROBLEMS RESULTS [LAYER_PROBLEMS LAYER_RESULTS]\n",
                 argv[0]);
    return 2;
  }
  if (argc == 5) {
    try {
      if (!run_layer(argv[3], argv[4])) return 1;
    } catch (const std::bad_alloc &) {
      std::fprintf(stderr, "out of memory\n");
      return 1;
    }
  }
  std::FILE *in = std::fopen(argv[1], "rb");
  if (in == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::FILE *out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  char magic[4];
  std::uint32_t count = 0;
  if (!read_exact(in, magic, 4) || std::memcmp(magic, "OVGP", 4) != 0 ||
      !read_value(in, &count)) {
    std::fprintf(stderr, "%s: not a problem file\n", argv[1]);
    return 1;
  }
  if (!write_exact(out, "OVGR", 4) || !write_exact(out, &count, sizeof count)) {
    std::perror(argv[2]);
    return 1;
  }
  try {
    for (std::uint32_t p = 0; p < count; ++p) {
      std::uint32_t routine = 0, nargs = 0;
      if (!read_value(in, &routine) || !read_value(in, &nargs) || nargs > 16) {
        std::fprintf(stderr, "%s: problem %u: bad header\n", argv[1], p);
        return 1;
      }
      std::vector<Blob> args(nargs);
      for (Blob &arg : args) {
        if (!read_value(in, &arg.size) || arg.size > (std::uint64_t{1} << 30)) {
          std::fprintf(stderr, "%s: problem %u: bad argument\n", argv[1], p);
          return 1;
        }
        arg.store.assign(arg.size / sizeof(double) + 1, 0.0);
        if (!read_exact(in, arg.data(), arg.size)) {
          std::fprintf(stderr, "%s: problem %u: truncated\n", argv[1], p);
          return 1;
        }
      }
      if (!run(out, routine, args)) {
        std::fprintf(stderr, "problem %u: routine %u with %u arguments, or a write error\n",
                     p, routine, nargs);
        return 1;
      }
    }
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "out of memory\n");
    return 1;
  }
  if (std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  std::fclose(in);
  return 0;
}

// Runs the golden problems through the kernel, without Python: for builds
// where no Python of the target is at hand (cross compilers under an
// emulator).
//
//   golden_driver PROBLEMS RESULTS
//
// PROBLEMS is the file that `golden/check.py problems` writes: the magic
// "OVGP", the problem count, then per problem the routine's index (diff,
// h12, hfti, fitqdr, ovoidfit) and its kernel arguments in the kernel's
// order, each as a 64-bit byte count and the bytes.  RESULTS receives the
// magic "OVGR", the count, then per problem the routine's outputs in a fixed
// order, each as a byte count and the bytes; `golden/check.py` digests them.
// Every number is little-endian, as on every target this runs on.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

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

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PROBLEMS RESULTS\n", argv[0]);
    return 2;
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

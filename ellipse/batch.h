// Many conic fits (conic_fit.h) on several threads, their results written
// into columns.
//
// A batch runs in two stages.  First its sets are copied out of the
// caller's memory into a block of its own (copy_sets): the caller holds
// whatever keeps that memory in place meanwhile (the Python face, the
// interpreter lock).  Then the sets are fitted from that block
// (fit_sets), which needs nothing of the caller, so the lock can be
// released.  Both stages split the sets into the same chunks, handed to
// the threads as each becomes free; every set's result depends on that set
// alone, so the columns hold the same bits for any number of threads.
#ifndef OVOIDFIT_ELLIPSE_BATCH_H
#define OVOIDFIT_ELLIPSE_BATCH_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "conic_fit.h"

namespace ellipse {

// The results of k sets, one row per set: center, semi_axes and offset
// hold 2 values per row, coefficients and conditioned 5.
struct BatchColumns {
  double *center = nullptr;
  double *semi_axes = nullptr;
  double *angle = nullptr;
  double *coefficients = nullptr;
  double *residual_norm = nullptr;
  double *offset = nullptr;
  double *scale = nullptr;
  float *conditioned = nullptr;
  std::int32_t *rank = nullptr;
  std::int64_t *n_points = nullptr;
  std::int8_t *kind = nullptr;
  std::int8_t *status = nullptr;

  // Row `set` from one result; a refused set's numbers are NaN, its rank
  // -1 and its kind the status's code in `status`.
  void store(index_t set, const FitResult &result) const;
};

// A refused set and the numbers of its message.
struct SetRefusal {
  index_t set;
  Status status;
  index_t n_points;
  Refusal refusal;
};

class Batch {
 public:
  // Set i is sources[i], in the caller's memory.
  Batch(std::vector<PointSet> sources, const FitOptions &options, const BatchColumns &columns);

  // The block the sets are copied into; false when it cannot be had.
  bool allocate();

  index_t sets() const { return static_cast<index_t>(sources_.size()); }

  // Copies the sets into the block, on `workers` threads.
  void copy_sets(int workers);

  // Fits the sets from the block on `workers` threads, the calling thread
  // one of them.  After each chunk the calling thread has fitted, it calls
  // between_chunks(sets done so far); when that returns false, no further
  // chunk is started and fit_sets returns false.
  bool fit_sets(int workers, const std::function<bool(index_t)> &between_chunks);

  // The refused sets in the order of their index (after fit_sets).
  const std::vector<SetRefusal> &refusals() const { return refusals_; }

 private:
  void make_chunks();
  void copy_chunk(index_t chunk);
  void fit_chunk(index_t chunk, Workspace &work, std::vector<SetRefusal> &refused);

  std::vector<PointSet> sources_;
  FitOptions options_;
  BatchColumns columns_;
  std::vector<index_t> starts_;    // each set's first point in the block
  std::vector<index_t> chunks_;    // the first set of each chunk, then sets()
  std::unique_ptr<double[]> block_;
  std::vector<SetRefusal> refusals_;
};

// Runs task(chunk, worker) for every chunk in 0..chunks-1 on `workers`
// threads (worker 0 the calling thread, which gets at least one thread even
// when no other can be started).  After each of its chunks the calling
// thread calls between_chunks(chunks done) if it is given; false stops the
// handing out of chunks.  Returns false when stopped.
bool run_chunks(index_t chunks, int workers, const std::function<void(index_t, int)> &task,
                const std::function<bool(index_t)> *between_chunks);

}  // namespace ellipse

#endif  // OVOIDFIT_ELLIPSE_BATCH_H

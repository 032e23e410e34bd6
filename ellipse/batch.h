// Many conic fits (conic_fit.h) on several threads, their results written
// into columns.
//
// A batch runs in two stages.  Its sets are first copied out of the
// caller's memory into a block of the batch's own, while the caller holds
// whatever keeps that memory in place (the Python face: the interpreter
// lock); then they are fitted from that block, which needs nothing of the
// caller, so the lock is released meanwhile.  Both stages hand out chunks
// of sets to the threads as each becomes free; every set's result depends
// on that set alone, so the columns hold the same bits for any number of
// threads.
#ifndef OVOIDFIT_ELLIPSE_BATCH_H
#define OVOIDFIT_ELLIPSE_BATCH_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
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

// What the caller does around the stages of a batch: release() after the
// copy and reacquire() after the fits (the lock that keeps its memory in
// place), and between_chunks(sets done so far), called by the calling
// thread after each chunk it fitted, with the lock released; false stops
// the batch.
struct BatchCaller {
  std::function<void()> release;
  std::function<void()> reacquire;
  std::function<bool(index_t)> between_chunks;
};

class Batch {
 public:
  // Set i is sources[i], in the caller's memory.
  Batch(std::vector<PointSet> sources, const FitOptions &options, const BatchColumns &columns);

  // The chunks and the block; false when memory cannot be had.
  bool allocate();

  index_t sets() const { return static_cast<index_t>(sources_.size()); }

  // Fits every set on `workers` threads, the calling thread one of them;
  // false when between_chunks stopped it.
  bool run(int workers, const BatchCaller &caller);

  // The refused sets in the order of their index (after run).
  const std::vector<SetRefusal> &refusals() const { return refusals_; }

 private:
  void copy_chunk(index_t chunk);
  void fit_chunk(index_t chunk, Workspace &work, std::vector<SetRefusal> &refused);

  std::vector<PointSet> sources_;
  FitOptions options_;
  BatchColumns columns_;
  std::vector<index_t> starts_;  // each set's first point in the block
  std::vector<index_t> chunks_;  // the first set of each chunk, then sets()
  struct FreeBlock {
    void operator()(double *block) const;
  };
  bool allocate_block(index_t points);
  std::unique_ptr<double, FreeBlock> block_;
  std::vector<SetRefusal> refusals_;
};

// A team of threads that run jobs together: `workers` threads, the one
// that calls run() among them (fewer when the system starts no more).
class Team {
 public:
  explicit Team(int workers);
  ~Team();
  Team(const Team &) = delete;
  Team &operator=(const Team &) = delete;

  int size() const { return static_cast<int>(threads_.size()) + 1; }

  // Runs job(worker) on every thread of the team, the calling thread as
  // worker 0, and returns when all have finished it.
  void run(const std::function<void(int)> &job);

 private:
  void serve(int worker);

  std::mutex mutex_;
  std::condition_variable started_, finished_;
  const std::function<void(int)> *job_ = nullptr;
  std::uint64_t generation_ = 0;
  int running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ellipse

#endif  // OVOIDFIT_ELLIPSE_BATCH_H

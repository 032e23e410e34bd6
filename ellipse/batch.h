// Many conic fits (conic_fit.h) on several threads, their results written
// into columns (columns.h).
//
// A batch runs in rounds.  At the start of each round, while the caller
// holds whatever keeps its memory in place (the Python face: the
// interpreter lock), the round's sets are located afresh in the caller's
// memory and copied into a block of the batch's own; then they are fitted
// from that block, which needs nothing of the caller, so the lock is
// released meanwhile.  The caller's memory is read only while its lock is
// held, even if other code moved it between rounds, and the block is
// reused from round to round, so memory and page faults are those of one
// round.  Both stages hand out chunks of sets to the threads as each
// becomes free; every set's result depends on that set alone, so the
// columns hold the same bits for any number of threads.
#ifndef OVOIDFIT_ELLIPSE_BATCH_H
#define OVOIDFIT_ELLIPSE_BATCH_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "block.h"
#include "columns.h"
#include "conic_fit.h"

namespace ellipse {

// A refused set and the numbers of its message.
struct SetRefusal {
  index_t set;
  Status status;
  index_t n_points;
  Refusal refusal;
};

// What the caller does for a batch, all on the thread that runs it:
// locate(i, &points) gives set i in the caller's memory as it is now (false
// stops the batch); release() and reacquire() let go of and take back the
// lock that keeps that memory in place, around each round's fits; and
// between_chunks(sets done so far) runs after each chunk the calling thread
// fitted, with the lock released (false stops the batch).
struct BatchCaller {
  std::function<bool(index_t, PointSet *)> locate;
  std::function<void()> release;
  std::function<void()> reacquire;
  std::function<bool(index_t)> between_chunks;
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

class Batch {
 public:
  Batch(index_t sets, const FitOptions &options, const BatchColumns &columns);

  // Fits sets 0..sets-1 on `workers` threads, the calling thread one of
  // them, which holds the caller's lock on entry and on return.  Returns
  // false when the caller stopped it (locate or between_chunks), or when
  // memory for the block ran out (out_of_memory() then says so).
  bool run(int workers, const BatchCaller &caller);

  bool out_of_memory() const { return out_of_memory_; }

  // The refused sets in the order of their index (after run).
  const std::vector<SetRefusal> &refusals() const { return refusals_; }

 private:
  // Locates the sets of the next round from `first` on; false when the
  // caller stopped the batch or memory ran out.
  bool locate_round(index_t first, int workers, const BatchCaller &caller);
  void copy_chunk(index_t chunk);
  void fit_chunk(index_t chunk, Workspace &work, std::vector<SetRefusal> &refused);

  index_t sets_;
  FitOptions options_;
  BatchColumns columns_;
  bool out_of_memory_ = false;
  // The round at hand: its sets (first_ on) in the caller's memory, where
  // each starts in the block, and its chunks (first set of each, then the
  // end).
  index_t first_ = 0;
  std::vector<PointSet> sources_;
  std::vector<index_t> starts_;
  std::vector<index_t> chunks_;
  Block block_;
  index_t block_points_ = 0;
  std::vector<SetRefusal> refusals_;
};

}  // namespace ellipse

#endif  // OVOIDFIT_ELLIPSE_BATCH_H

// Many conic fits on several threads; see batch.h.
#include "batch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace ellipse {

namespace {

// A chunk closes once it holds this many points (about a fifth of a
// millisecond of fitting) or this many sets, so that the calling thread
// looks at signals and progress often, and the threads share the work
// evenly whatever the sizes of the sets.
constexpr index_t kChunkPoints = index_t{1} << 13;
constexpr index_t kChunkSets = 512;
// A round closes once it holds this many points per thread (2 MiB of
// copies each, which stay in the caches for the fits), or at the end; a
// larger set is a round of its own.
constexpr index_t kRoundPointsPerThread = index_t{1} << 17;

}  // namespace

Batch::Batch(index_t sets, const FitOptions &options, const BatchColumns &columns)
    : sets_(sets), options_(options), columns_(columns) {}

bool Batch::locate_round(index_t first, int workers, const BatchCaller &caller) {
  const index_t round_points = kRoundPointsPerThread * workers;
  first_ = first;
  sources_.clear();
  starts_.clear();
  chunks_.clear();
  index_t total = 0, chunk_points = 0, chunk_sets = 0;
  for (index_t i = first; i < sets_ && (i == first || total < round_points); ++i) {
    PointSet set;
    if (!caller.locate(i, &set)) return false;
    if (set.count > PTRDIFF_MAX / 16 - total) {
      out_of_memory_ = true;
      return false;
    }
    if (chunk_sets == 0) chunks_.push_back(i - first);
    sources_.push_back(set);
    starts_.push_back(total);
    total += set.count;
    chunk_points += set.count;
    if (++chunk_sets == kChunkSets || chunk_points >= kChunkPoints) chunk_points = chunk_sets = 0;
  }
  chunks_.push_back(static_cast<index_t>(sources_.size()));
  if (total > block_points_) {
    block_.reset();  // the old block goes before the new one comes
    block_ = new_block(16 * static_cast<std::size_t>(total));
    block_points_ = block_ ? total : 0;
    if (!block_) {
      out_of_memory_ = true;
      return false;
    }
  }
  return true;
}

void Batch::copy_chunk(index_t chunk) {
  for (index_t i = chunks_[chunk]; i < chunks_[chunk + 1]; ++i) {
    const PointSet &source = sources_[i];
    double *to = static_cast<double *>(block_.get()) + 2 * starts_[i];
    if (source.row_stride == 16 && source.column_stride == 8) {
      if (source.count > 0) std::memcpy(to, source.base, 16 * source.count);
      continue;
    }
    for (index_t p = 0; p < source.count; ++p) {
      to[2 * p] = source.x(p);
      to[2 * p + 1] = source.y(p);
    }
  }
}

void Batch::fit_chunk(index_t chunk, Workspace &work, std::vector<SetRefusal> &refused) {
  FitResult result;
  for (index_t i = chunks_[chunk]; i < chunks_[chunk + 1]; ++i) {
    PointSet copied;
    copied.base = static_cast<const char *>(block_.get()) + 16 * starts_[i];
    copied.count = sources_[i].count;
    fit_conic(copied, options_, work, &result);
    const index_t set = first_ + i;
    columns_.store(set, result);
    if (result.status == Status::fitted) continue;
    try {
      refused.push_back(SetRefusal{set, result.status, result.n_points, result.refusal});
    } catch (const std::bad_alloc &) {
      // The status column still says the set was refused; a refusal
      // missing from the list is the caller's sign of exhausted memory.
    }
  }
}

bool Batch::run(int workers, const BatchCaller &caller) {
  Team team(static_cast<int>(std::clamp<index_t>(workers, 1, std::max<index_t>(sets_, 1))));
  std::vector<Workspace> work(team.size());
  std::vector<std::vector<SetRefusal>> refused(team.size());
  std::atomic<bool> stop{false};
  std::atomic<index_t> done{0};
  bool completed = true;
  for (index_t first = 0; first < sets_ && completed;) {
    try {
      completed = locate_round(first, team.size(), caller);
    } catch (const std::bad_alloc &) {
      out_of_memory_ = true;
      completed = false;
    }
    if (!completed) break;
    const index_t chunks = static_cast<index_t>(chunks_.size()) - 1;
    std::atomic<index_t> next{0};
    // The copy, while the caller holds its lock.
    team.run([&](int) {
      for (index_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) copy_chunk(c);
    });
    next.store(0);
    caller.release();
    team.run([&](int worker) {
      while (!stop.load(std::memory_order_relaxed)) {
        const index_t c = next.fetch_add(1);
        if (c >= chunks) return;
        fit_chunk(c, work[worker], refused[worker]);
        const index_t sets_in_chunk = chunks_[c + 1] - chunks_[c];
        const index_t finished = done.fetch_add(sets_in_chunk) + sets_in_chunk;
        if (worker == 0 && !caller.between_chunks(finished)) stop.store(true);
      }
    });
    caller.reacquire();
    completed = !stop.load();
    first += static_cast<index_t>(sources_.size());
  }
  refusals_.clear();
  for (const auto &some : refused) refusals_.insert(refusals_.end(), some.begin(), some.end());
  std::sort(refusals_.begin(), refusals_.end(),
            [](const SetRefusal &a, const SetRefusal &b) { return a.set < b.set; });
  return completed;
}

Team::Team(int workers) {
  for (int w = 1; w < workers; ++w) {
    try {
      threads_.emplace_back(&Team::serve, this, w);
    } catch (const std::system_error &) {
      break;  // fewer threads than asked: the others take the chunks
    }
  }
}

Team::~Team() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  started_.notify_all();
  for (std::thread &thread : threads_) thread.join();
}

void Team::run(const std::function<void(int)> &job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    running_ = static_cast<int>(threads_.size());
    ++generation_;
  }
  started_.notify_all();
  job(0);
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [this] { return running_ == 0; });
  job_ = nullptr;
}

void Team::serve(int worker) {
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(int)> *job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      started_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      job = job_;
    }
    (*job)(worker);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--running_ == 0) finished_.notify_one();
    }
  }
}

}  // namespace ellipse

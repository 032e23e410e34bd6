// Many conic fits on several threads; see batch.h.
#include "batch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

namespace ellipse {

namespace {

// A chunk closes once it holds this many points (about a tenth of a
// millisecond of fitting) or this many sets, so that the calling thread
// looks at signals and progress often, and the threads share the work
// evenly whatever the sizes of the sets.
constexpr index_t kChunkPoints = index_t{1} << 15;
constexpr index_t kChunkSets = 512;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

}  // namespace

void BatchColumns::store(index_t set, const FitResult &r) const {
  const bool fitted = r.status == Status::fitted;
  center[2 * set] = r.center[0];
  center[2 * set + 1] = r.center[1];
  semi_axes[2 * set] = r.semi_axes[0];
  semi_axes[2 * set + 1] = r.semi_axes[1];
  angle[set] = r.angle;
  for (int j = 0; j < kUnknowns; ++j) {
    coefficients[kUnknowns * set + j] = fitted ? r.coefficients[j] : kNaN;
    conditioned[kUnknowns * set + j] = fitted ? r.conditioned[j] : kNaNf;
  }
  residual_norm[set] = fitted ? r.residual_norm : kNaN;
  offset[2 * set] = fitted ? r.offset[0] : kNaN;
  offset[2 * set + 1] = fitted ? r.offset[1] : kNaN;
  scale[set] = fitted ? r.scale : kNaN;
  rank[set] = fitted ? r.rank : -1;
  n_points[set] = r.n_points;
  kind[set] = fitted ? static_cast<std::int8_t>(r.kind) : std::int8_t{-1};
  status[set] = static_cast<std::int8_t>(r.status);
}

Batch::Batch(std::vector<PointSet> sources, const FitOptions &options,
             const BatchColumns &columns)
    : sources_(std::move(sources)), options_(options), columns_(columns) {}

bool Batch::allocate() {
  try {
    starts_.resize(sources_.size());
    index_t total = 0;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      starts_[i] = total;
      if (sources_[i].count > PTRDIFF_MAX / 16 - total) return false;
      total += sources_[i].count;
    }
    make_chunks();
    block_.reset(new (std::nothrow) double[2 * std::max<index_t>(total, 1)]);
    return block_ != nullptr;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

void Batch::make_chunks() {
  chunks_.clear();
  index_t points = 0, sets_in_chunk = 0;
  for (index_t i = 0; i < sets(); ++i) {
    if (sets_in_chunk == 0) chunks_.push_back(i);
    points += sources_[i].count;
    if (++sets_in_chunk == kChunkSets || points >= kChunkPoints) points = sets_in_chunk = 0;
  }
  chunks_.push_back(sets());
}

void Batch::copy_chunk(index_t chunk) {
  for (index_t i = chunks_[chunk]; i < chunks_[chunk + 1]; ++i) {
    const PointSet &source = sources_[i];
    double *to = block_.get() + 2 * starts_[i];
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
    copied.base = reinterpret_cast<const char *>(block_.get() + 2 * starts_[i]);
    copied.count = sources_[i].count;
    fit_conic(copied, options_, work, &result);
    columns_.store(i, result);
    if (result.status == Status::fitted) continue;
    try {
      refused.push_back(SetRefusal{i, result.status, result.n_points, result.refusal});
    } catch (const std::bad_alloc &) {
      // The status column still says the set was refused; a refusal
      // missing from the list is the caller's sign of exhausted memory.
    }
  }
}

void Batch::copy_sets(int workers) {
  run_chunks(static_cast<index_t>(chunks_.size()) - 1, workers,
             [this](index_t chunk, int) { copy_chunk(chunk); }, nullptr);
}

bool Batch::fit_sets(int workers, const std::function<bool(index_t)> &between_chunks) {
  const index_t chunks = static_cast<index_t>(chunks_.size()) - 1;
  workers = static_cast<int>(std::clamp<index_t>(workers, 1, std::max<index_t>(chunks, 1)));
  std::vector<Workspace> work(workers);
  std::vector<std::vector<SetRefusal>> refused(workers);
  // The calling thread reports sets, not chunks: as many as the chunks
  // done hold on average (they finish out of order).
  const std::function<bool(index_t)> report = [&](index_t chunks_done) {
    return between_chunks(chunks_done == chunks ? sets() : sets() / chunks * chunks_done);
  };
  const bool completed = run_chunks(
      chunks, workers,
      [&](index_t chunk, int worker) { fit_chunk(chunk, work[worker], refused[worker]); },
      &report);
  refusals_.clear();
  for (const auto &some : refused) refusals_.insert(refusals_.end(), some.begin(), some.end());
  std::sort(refusals_.begin(), refusals_.end(),
            [](const SetRefusal &a, const SetRefusal &b) { return a.set < b.set; });
  return completed;
}

bool run_chunks(index_t chunks, int workers, const std::function<void(index_t, int)> &task,
                const std::function<bool(index_t)> *between_chunks) {
  std::atomic<index_t> next{0}, done{0};
  std::atomic<bool> stop{false};
  auto work = [&](int worker) {
    while (!stop.load(std::memory_order_relaxed)) {
      const index_t chunk = next.fetch_add(1);
      if (chunk >= chunks) return;
      task(chunk, worker);
      const index_t finished = done.fetch_add(1) + 1;
      if (worker == 0 && between_chunks != nullptr && !(*between_chunks)(finished)) {
        stop.store(true);
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int w = 1; w < workers && w < chunks; ++w) {
    try {
      threads.emplace_back(work, w);
    } catch (const std::system_error &) {
      break;  // fewer threads than asked: the others take the chunks
    }
  }
  work(0);
  for (std::thread &thread : threads) thread.join();
  return !stop.load();
}

}  // namespace ellipse

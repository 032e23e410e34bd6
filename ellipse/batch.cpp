// Many conic fits on several threads; see batch.h.
#include "batch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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

// Blocks from this size on are laid out in huge pages where the system
// offers them (Linux's transparent huge pages on request): the copy writes
// fresh memory, and a fault per 4 KiB page would cost about as much as
// the copy itself.
constexpr std::size_t kHugePage = std::size_t{1} << 21;

}  // namespace

void Batch::FreeBlock::operator()(double *block) const { std::free(block); }

bool Batch::allocate_block(index_t points) {
  const std::size_t bytes = 16 * static_cast<std::size_t>(std::max<index_t>(points, 1));
  void *memory = nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= 2 * kHugePage) {
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    memory = std::aligned_alloc(kHugePage, rounded);
    if (memory != nullptr) madvise(memory, rounded, MADV_HUGEPAGE);  // a hint: failure is fine
  }
#endif
  if (memory == nullptr) memory = std::malloc(bytes);
  block_.reset(static_cast<double *>(memory));
  return memory != nullptr;
}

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
    chunks_.clear();
    index_t total = 0, chunk_points = 0, chunk_sets = 0;
    for (index_t i = 0; i < sets(); ++i) {
      const index_t count = sources_[i].count;
      if (count > PTRDIFF_MAX / 16 - total) return false;
      if (chunk_sets == 0) chunks_.push_back(i);
      starts_[i] = total;
      total += count;
      chunk_points += count;
      if (++chunk_sets == kChunkSets || chunk_points >= kChunkPoints) chunk_points = chunk_sets = 0;
    }
    chunks_.push_back(sets());
    return allocate_block(total);
  } catch (const std::bad_alloc &) {
    return false;
  }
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

bool Batch::run(int workers, const BatchCaller &caller) {
  const index_t chunks = static_cast<index_t>(chunks_.size()) - 1;
  Team team(static_cast<int>(std::clamp<index_t>(workers, 1, std::max<index_t>(chunks, 1))));
  std::vector<Workspace> work(team.size());
  std::vector<std::vector<SetRefusal>> refused(team.size());
  std::atomic<bool> stop{false};
  std::atomic<index_t> next{0}, done{0};
  // Every set is copied while the caller holds its lock: once the lock is
  // released, other code may move the caller's memory.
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
  refusals_.clear();
  for (const auto &some : refused) refusals_.insert(refusals_.end(), some.begin(), some.end());
  std::sort(refusals_.begin(), refusals_.end(),
            [](const SetRefusal &a, const SetRefusal &b) { return a.set < b.set; });
  return !stop.load();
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

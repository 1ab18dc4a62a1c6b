// A small ordered pool of worker threads: jobs are offered at positions, run
// by the workers in the order offered, and taken at their positions, within a
// window of jobs offered and not taken. It knows nothing of what its jobs do:
// a job is a function and its argument.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace host::native {

// A job: `run(argument)`, once, on a worker. It throws nothing.
struct PoolJob {
  void (*run)(void* argument) noexcept;
  void* argument;
};

class OrderedPool {
 public:
  // Starts `workers` threads (as many as the process gives), which run the
  // jobs while no more than `window` are offered and not taken. Each blocks
  // every signal: signals are the main thread's.
  OrderedPool(int workers, std::size_t window);
  // Stops, as stop().
  ~OrderedPool();
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Whether any worker could be started.
  bool started() const;
  // The most jobs offered and not taken.
  std::size_t window() const { return window_; }
  // Whether `jobs` more jobs fit in the window.
  bool room(std::size_t jobs = 1) const;
  // `job` at `position`, a position not offered now. Throws std::bad_alloc
  // having offered nothing. Only a job offered to no job waiting wakes a
  // worker from here; a worker that takes a job with more waiting wakes the
  // next, so that the thread that offers seldom pays for a wake.
  void offer(std::size_t position, PoolJob job);
  // Whether a job was offered at `position` and not yet taken.
  bool offered(std::size_t position) const;
  // The job offered at `position`, once a worker has run it (waiting for that):
  // what it made is the caller's from then on.
  void take(std::size_t position);
  // The jobs not begun never run; those running are waited for. The workers
  // end.
  void stop();

 private:
  void work() noexcept;

  const std::size_t window_;
  mutable std::mutex lock_;          // guards waiting_, ran_, stopping_
  std::condition_variable offered_;  // the workers wait on it: a job waiting, or stopping_
  std::condition_variable done_;     // take() waits on it: a job run
  std::deque<std::pair<std::size_t, PoolJob>> waiting_;  // offered, not begun
  std::map<std::size_t, bool> ran_;  // offered, not taken: whether its job has run
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // the main thread's own: made at the start, joined by stop()
};

}  // namespace host::native

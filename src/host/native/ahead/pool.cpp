/*
 * Worker threads share a queue of jobs to begin and a map of jobs not yet taken, both under one
 * mutex. Offering puts a job in both; a worker pops it, runs it with the mutex released and marks
 * its map entry, and the taker waits for that mark before erasing the entry. offer() doesn't check
 * the window, so a caller asks room() first.
 */
#include "host/native/ahead/pool.h"

#include <pthread.h>
#include <signal.h>

namespace host::native {

OrderedPool::OrderedPool(int workers, std::size_t window) : window_(window) {
  try {
    for (int k = 0; k < workers; ++k) workers_.emplace_back([this] { work(); });
  } catch (...) {
    // No thread to be had (a limit of the process): none of them, then.
    stop();
  }
}

OrderedPool::~OrderedPool() { stop(); }

bool OrderedPool::started() const { return !workers_.empty(); }

bool OrderedPool::room(std::size_t jobs) const {
  const std::lock_guard<std::mutex> held(lock_);
  // Jobs already run count until they are taken: with a window of 4 and 3 entries in ran_, one
  // more fits and two don't.
  return !stopping_ && ran_.size() + jobs <= window_;
}

void OrderedPool::offer(std::size_t position, PoolJob job) {
  bool first = false;
  {
    const std::lock_guard<std::mutex> held(lock_);
    first = waiting_.empty();
    waiting_.emplace_back(position, job);
    try {
      ran_.emplace(position, false);
    } catch (...) {
      // The two containers must agree: work() dereferences the ran_ entry of a job it popped
      // without checking for it.
      waiting_.pop_back();
      throw;
    }
  }
  if (first) offered_.notify_one();
}

bool OrderedPool::offered(std::size_t position) const {
  const std::lock_guard<std::mutex> held(lock_);
  return ran_.count(position) > 0;
}

void OrderedPool::take(std::size_t position) {
  std::unique_lock<std::mutex> held(lock_);
  // Inserting or erasing other positions leaves a map's iterator valid, so slot stays good while
  // the wait releases the lock.
  const auto slot = ran_.find(position);  // offered: it is there
  done_.wait(held, [&] { return slot->second; });
  ran_.erase(slot);
}

void OrderedPool::stop() {
  {
    const std::lock_guard<std::mutex> held(lock_);
    stopping_ = true;
    waiting_.clear();
  }
  offered_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

void OrderedPool::work() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    std::pair<std::size_t, PoolJob> job;
    bool more = false;
    {
      std::unique_lock<std::mutex> held(lock_);
      offered_.wait(held, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      job = waiting_.front();
      waiting_.pop_front();
      more = !waiting_.empty();
    }
    if (more) offered_.notify_one();
    job.second.run(job.second.argument);
    {
      const std::lock_guard<std::mutex> held(lock_);
      ran_.find(job.first)->second = true;
    }
    done_.notify_one();
  }
}

}  // namespace host::native

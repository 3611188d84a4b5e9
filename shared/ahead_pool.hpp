// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// Members decoded ahead on worker threads and taken by the run's driver in its own order.
//
// A planner adds the members a worker may decode, in the order the driver meets them
// (each with the index the driver knows it by, rising, and what holding its decode costs
// in bytes), and closes the list when it knows no more. Workers take the members in that
// order, each decoding with state of its own (`Worker`, made once per thread), as long as
// the decodes started and not yet taken stay within the budget (a member that does not
// fit waits until it does; one alone always starts). Small members are taken in batches
// (consecutive members of up to BATCH_COST bytes together, decoded one after the other),
// so that the lock and the wake-ups are paid per batch: taken one at a time, small
// members kept 15 workers longer in futex calls than in decoding. The driver takes the
// decode of the member it has reached, waiting for it if need be; the members before it
// that it passed without taking are given up (a decode in progress is finished and
// dropped). Nothing a worker does is seen by the driver before it takes the decode.
//
// Stopping (the destructor) lets the decodes in progress finish, starts no other and drops
// every decode not taken.
//
// A decode the driver is done with can be given back: the next decode is made into it, so
// that its buffers, already allocated and touched, serve again (with fresh buffers the
// workers spent most of their time in page faults and the address-space lock).
//
// docs/decoding-ahead.md records the measurements behind these choices.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <malloc.h>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace pelmora {

template <class Member, class Record, class Worker>
class AheadPool {
 public:
  // Decodes one member with a worker's state into `spare` (a record given back, or a new
  // one); null when the driver is to decode it.
  using Decode = std::function<std::unique_ptr<Record>(const Member&, Worker&, std::unique_ptr<Record> spare)>;

  AheadPool(int workers, std::size_t budget, Decode decode) : budget_(budget), decode_(std::move(decode)) {
    workers_ = workers > 0 ? workers : 0;
    // Memory that decodes take and give back stays in the heaps: the heaps grow in steps
    // of 8 MiB (a page or two at a time, each step an mprotect call under the address-space
    // lock that every thread's page faults wait for), blocks up to 4 MiB (a decoder's
    // window among them) come from the heaps rather than from mmap, and freed memory is
    // not handed back. Every munmap of a multi-threaded process interrupts each CPU it runs
    // on to flush its address translations: mapping and unmapping a window per member made
    // an extraction of small ARJ members on four threads slower than on one.
    ::mallopt(M_TOP_PAD, 8 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
    // (workers_ is counted down by workers that stop, under the lock, from here on.)
    const int wanted = workers_;
    for (int i = 0; i < wanted; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // No more threads to be had (a process or memory limit): those started do the
        // work, or with none the driver decodes every member itself.
        std::lock_guard lock(mutex_);
        workers_ -= wanted - i;
        job_done_.notify_all();
        break;
      }
    }
  }
  ~AheadPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  AheadPool(const AheadPool&) = delete;
  AheadPool& operator=(const AheadPool&) = delete;

  // Records given back are kept while they hold little (a large one is freed).
  static constexpr std::size_t SPARE_CAPACITY = 1u << 20;
  static constexpr std::size_t MAX_SPARES = 256;
  static constexpr std::size_t DISCARD_BATCH = 64;  // records a worker frees at a time
  // At most this many members are started and not yet taken; once that many are, the
  // workers wait until the driver has taken half of them. So they stay in memory they have
  // used before: unbounded, they ran 20000 small members ahead in 80 MB of fresh memory,
  // whose page faults took a third of the run's system time.
  static constexpr std::size_t MAX_AHEAD = 1024;

  struct Planned {
    std::size_t index;
    std::size_t cost;
    Member member;
  };
  // Adds members, all under one lock, so that a woken worker finds a batch (added one at
  // a time, each woken worker took one member).
  void add(std::vector<Planned>& planned) {
    if (planned.empty()) return;
    {
      std::lock_guard lock(mutex_);
      for (Planned& p : planned) {
        Job& job = jobs_.emplace_back();
        job.index = p.index;
        job.cost = p.cost;
        job.member = std::move(p.member);
      }
    }
    planned.clear();
    work_ready_.notify_all();
    job_done_.notify_all();  // a driver may wait to learn whether its member comes
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    work_ready_.notify_all();
    job_done_.notify_all();
  }

  // A record the driver is done with, for the next decode. Records beyond the spares are
  // freed by a worker: freeing them (blocks that other threads allocated) took a sixth of
  // the driver's time on small members.
  void give_back(std::unique_ptr<Record> record) {
    if (!record) return;
    std::lock_guard lock(mutex_);
    if (spares_.size() < MAX_SPARES && record->capacity() <= SPARE_CAPACITY) {
      spares_.push_back(std::move(record));
      return;
    }
    discards_.push_back(std::move(record));
    if (discards_.size() == DISCARD_BATCH) work_ready_.notify_one();
  }

  // The decode of the member known as `index`; null when the driver is to decode it.
  std::unique_ptr<Record> take(std::size_t index) {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (passed_ < jobs_.size() && jobs_[passed_].index < index) pass(jobs_[passed_++]);
      if (passed_ < jobs_.size() || closed_) break;
      job_done_.wait(lock);  // the planner has not got this far yet
    }
    if (passed_ < jobs_.size() && jobs_[passed_].index == index) ++passed_;
    // The members the driver has passed make room ahead: the workers waiting for it go on
    // once half of the members ahead are taken.
    if (capped_ && (next_ <= passed_ || next_ - passed_ <= MAX_AHEAD / 2)) {
      capped_ = false;
      work_ready_.notify_all();
    }
    if (passed_ == 0 || jobs_[passed_ - 1].index != index) return nullptr;
    Job& job = jobs_[passed_ - 1];
    // Jobs start in order and every job before this one is passed, so one not started
    // yet is the next a worker takes: waiting is no slower than decoding it here.
    if (job.state == State::WAITING) work_ready_.notify_one();
    job_done_.wait(lock, [&] { return job.state == State::DONE || workers_ == 0; });
    if (job.state != State::DONE) {
      job.state = State::PASSED;
      return nullptr;
    }
    std::unique_ptr<Record> record = std::move(job.record);
    release(job);
    job.state = State::PASSED;
    return record;
  }

 private:
  static constexpr std::size_t BATCH_COST = 256 * 1024;
  static constexpr std::size_t BATCH_MEMBERS = 64;
  enum class State { WAITING, RUNNING, DONE, PASSED };
  struct Job {
    std::size_t index = 0;
    std::size_t cost = 0;
    Member member;
    State state = State::WAITING;
    bool passed_while_running = false;
    std::size_t reserved = 0;
    std::unique_ptr<Record> record;
  };

  // Room in the budget for the next job: one waiting worker can start it.
  void release(Job& job) {
    reserved_ -= job.reserved;
    job.reserved = 0;
    job.record.reset();
    // A worker is woken only when the next job can start: woken at every member the
    // driver takes, workers spent their time in wake-ups that found no room.
    while (next_ < jobs_.size() && jobs_[next_].state != State::WAITING) ++next_;
    if (next_ < jobs_.size() && next_ - passed_ <= MAX_AHEAD / 2 && (reserved_ == 0 || reserved_ + start_cost() <= budget_))
      work_ready_.notify_one();
  }
  // What must fit in the budget before the next job starts: a whole batch's worth, so
  // that a worker does not take one small member each time the driver frees the room of
  // one (with a budget smaller than the archive, batches of one made small members four
  // times slower); the job the driver is about to take, alone.
  std::size_t start_cost() const {
    const std::size_t cost = jobs_[next_].cost;
    return next_ <= passed_ ? cost : std::max(cost, std::min(BATCH_COST, budget_ / 2));
  }
  void pass(Job& job) {
    if (job.state == State::RUNNING) {
      job.passed_while_running = true;
      return;
    }
    if (job.state == State::DONE) release(job);
    job.state = State::PASSED;
  }

  void work() {
    std::unique_ptr<Worker> worker(new (std::nothrow) Worker);
    std::unique_lock lock(mutex_);
    if (worker && worker->ready()) work_with(*worker, lock);
    --workers_;
    job_done_.notify_all();
  }
  void work_with(Worker& worker, std::unique_lock<std::mutex>& lock) {
    std::vector<Job*> batch;
    std::vector<std::unique_ptr<Record>> made;
    std::vector<std::unique_ptr<Record>> discarded;
    for (;;) {
      if (discards_.size() >= DISCARD_BATCH) {
        discarded.swap(discards_);
        lock.unlock();
        discarded.clear();
        lock.lock();
        continue;
      }
      while (next_ < jobs_.size() && jobs_[next_].state != State::WAITING) ++next_;
      if (stopping_) return;
      if (next_ == jobs_.size() && closed_) {
        // Nothing left to decode: the worker stays to free what the driver discards.
        work_ready_.wait(lock);
        continue;
      }
      if (next_ > passed_ && next_ - passed_ >= MAX_AHEAD) {
        capped_ = true;  // woken when the driver has taken half of them
        work_ready_.wait(lock);
        continue;
      }
      if (next_ == jobs_.size() || (reserved_ != 0 && reserved_ + start_cost() > budget_)) {
        work_ready_.wait(lock);
        continue;
      }
      // The batch: the next job, and those after it while they are small and fit; the job
      // the driver is about to take goes alone, so that it is not kept waiting for others.
      batch.clear();
      std::size_t cost = 0;
      const std::size_t most = next_ <= passed_ ? 1 : BATCH_MEMBERS;
      while (next_ < jobs_.size() && jobs_[next_].state == State::WAITING && batch.size() < most &&
             (batch.empty() || next_ - passed_ < MAX_AHEAD) &&
             (batch.empty() || (cost + jobs_[next_].cost <= BATCH_COST && reserved_ + jobs_[next_].cost <= budget_))) {
        Job& job = jobs_[next_++];
        job.state = State::RUNNING;
        job.reserved = job.cost;
        reserved_ += job.cost;
        cost += job.cost;
        batch.push_back(&job);
      }
      made.clear();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (spares_.empty()) break;
        made.push_back(std::move(spares_.back()));
        spares_.pop_back();
      }
      made.resize(batch.size());
      lock.unlock();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        try {
          made[i] = decode_(batch[i]->member, worker, std::move(made[i]));
        } catch (const std::bad_alloc&) {
          made[i].reset();  // the driver decodes it itself, and meets the shortage there
        }
      }
      lock.lock();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        Job& job = *batch[i];
        job.record = std::move(made[i]);
        job.state = State::DONE;
        if (job.passed_while_running) {
          release(job);
          job.state = State::PASSED;
        }
      }
      job_done_.notify_all();
    }
  }

  const std::size_t budget_;
  const Decode decode_;
  std::mutex mutex_;
  std::condition_variable work_ready_;  // a job may start, or the pool stops
  std::condition_variable job_done_;    // a job ended, a job came, or the list closed
  std::deque<Job> jobs_;                // references stay valid as jobs are added
  std::vector<std::unique_ptr<Record>> spares_;  // records given back
  std::vector<std::unique_ptr<Record>> discards_;  // records given back, for a worker to free
  std::size_t next_ = 0;                // the first job no worker has taken
  std::size_t passed_ = 0;              // the jobs before it are the driver's past
  std::size_t reserved_ = 0;
  bool capped_ = false;                 // a worker waits for the driver to take members
  bool closed_ = false;
  bool stopping_ = false;
  int workers_ = 0;                     // workers still working
  std::vector<std::thread> threads_;
};

}  // namespace pelmora

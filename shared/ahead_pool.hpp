// Members decoded ahead on worker threads and taken by the run's driver in its own order.
//
// A planner adds the members a worker may decode, in the order the driver meets them
// (each with the index the driver knows it by, rising, and what holding its decode costs
// in bytes), and closes the list when it knows no more. Workers take the members in that
// order, each decoding with state of its own (`Worker`, made once per thread), as long as
// the decodes started and not yet taken stay within the budget (a member that does not
// fit waits until it does; one alone always starts). The driver takes the decode of the
// member it has reached, waiting for it if need be; the members before it that it passed
// without taking are given up (a decode in progress is finished and dropped). Nothing a
// worker does is seen by the driver before it takes the decode.
//
// Stopping (the destructor) lets the decodes in progress finish, starts no other and drops
// every decode not taken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace pelmora {

template <class Member, class Record, class Worker>
class AheadPool {
 public:
  // Decodes one member with a worker's state; null when the driver is to decode it.
  using Decode = std::function<std::unique_ptr<Record>(const Member&, Worker&)>;

  AheadPool(int workers, std::size_t budget, Decode decode) : budget_(budget), decode_(std::move(decode)) {
    workers_ = workers > 0 ? workers : 0;
    for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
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

  void add(std::size_t index, std::size_t cost, Member member) {
    {
      std::lock_guard lock(mutex_);
      Job& job = jobs_.emplace_back();
      job.index = index;
      job.cost = cost;
      job.member = std::move(member);
    }
    work_ready_.notify_one();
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

  // The decode of the member known as `index`; null when the driver is to decode it.
  std::unique_ptr<Record> take(std::size_t index) {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (passed_ < jobs_.size() && jobs_[passed_].index < index) pass(jobs_[passed_++]);
      if (passed_ < jobs_.size() || closed_) break;
      job_done_.wait(lock);  // the planner has not got this far yet
    }
    if (passed_ == jobs_.size() || jobs_[passed_].index != index) return nullptr;
    Job& job = jobs_[passed_++];
    // Jobs start in order and every job before this one is passed, so one not started
    // yet is the next a worker takes: waiting is no slower than decoding it here.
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

  void release(Job& job) {
    reserved_ -= job.reserved;
    job.reserved = 0;
    job.record.reset();
    work_ready_.notify_all();
  }
  void pass(Job& job) {
    if (job.state == State::RUNNING) {
      job.passed_while_running = true;
      return;
    }
    if (job.state == State::DONE) release(job);
    job.state = State::PASSED;
    work_ready_.notify_all();
  }

  void work() {
    std::unique_ptr<Worker> worker(new (std::nothrow) Worker);
    std::unique_lock lock(mutex_);
    if (worker && worker->ready()) work_with(*worker, lock);
    --workers_;
    job_done_.notify_all();
  }
  void work_with(Worker& worker, std::unique_lock<std::mutex>& lock) {
    for (;;) {
      while (next_ < jobs_.size() && jobs_[next_].state != State::WAITING) ++next_;
      if (stopping_ || (next_ == jobs_.size() && closed_)) return;
      if (next_ == jobs_.size() || (reserved_ != 0 && reserved_ + jobs_[next_].cost > budget_)) {
        work_ready_.wait(lock);
        continue;
      }
      Job& job = jobs_[next_++];
      job.state = State::RUNNING;
      job.reserved = job.cost;
      reserved_ += job.cost;
      lock.unlock();
      std::unique_ptr<Record> record;
      try {
        record = decode_(job.member, worker);
      } catch (const std::bad_alloc&) {
        record.reset();  // the driver decodes it itself, and meets the shortage there
      }
      lock.lock();
      job.record = std::move(record);
      job.state = State::DONE;
      if (job.passed_while_running) {
        release(job);
        job.state = State::PASSED;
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
  std::size_t next_ = 0;                // the first job no worker has taken
  std::size_t passed_ = 0;              // the jobs before it are the driver's past
  std::size_t reserved_ = 0;
  bool closed_ = false;
  bool stopping_ = false;
  int workers_ = 0;                     // workers still working
  std::vector<std::thread> threads_;
};

}  // namespace pelmora

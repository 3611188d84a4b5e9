// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The Pelmora developers
// The pool that decodes members ahead: every member the driver takes comes back decoded
// from its own input, in the driver's order, whatever the budget, the costs and the
// members it passes; no member starts further ahead of the driver than MAX_AHEAD and the
// budget allow, nor after the driver has passed it; the records it does not keep are
// freed on a worker; a pool stopped early stops and frees every record. (Run under
// ThreadSanitizer in CI.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/ahead_pool.hpp"

namespace {

struct Member {
  std::size_t value = 0;
  std::size_t payload = 0;  // bytes its record holds once decoded
};

// The records made, and those freed on the driver's thread (the test's) and on others.
struct RecordTally {
  std::thread::id driver;
  std::atomic<std::size_t> made{0};
  std::atomic<std::size_t> freed_by_driver{0};
  std::atomic<std::size_t> freed_elsewhere{0};
  // Only while no pool runs.
  void restart() {
    driver = std::this_thread::get_id();
    made = 0;
    freed_by_driver = 0;
    freed_elsewhere = 0;
  }
  std::size_t freed() const { return freed_by_driver + freed_elsewhere; }
};
RecordTally tally;

struct Record {
  std::size_t decoded = 0;
  std::vector<std::uint8_t> payload;  // reserved, not written: its capacity is what the record holds
  Record() { ++tally.made; }
  ~Record() { ++(std::this_thread::get_id() == tally.driver ? tally.freed_by_driver : tally.freed_elsewhere); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  std::size_t capacity() const { return payload.capacity(); }
};
struct Worker {
  bool ready() const { return true; }
};
using Pool = pelmora::AheadPool<Member, Record, Worker>;

// The driver's progress, against which every decode is checked, and the decodes counted.
// A worker may start a member when it is the one the driver has reached, or while it lies
// fewer than MAX_AHEAD members past the driver and the members from the driver's to it
// fit in the budget; a member the driver went past without taking could start only
// before that. A decode runs after its start, when the driver is no nearer the start.
class Watch {
 public:
  Watch(const std::vector<std::size_t>& costs, std::size_t budget) : budget_(budget), from_(costs.size(), 0) {
    sums_.push_back(0);
    for (std::size_t c : costs) sums_.push_back(sums_.back() + c);
  }
  // Before the driver asks for member `i` (or for none, past the last): it goes past the
  // members before it, and its own may start from now on.
  void reach(std::size_t i) {
    std::lock_guard lock(mutex_);
    for (std::size_t k = reached_; k < std::min(i, from_.size()); ++k) from_[k] = reached_;
    if (i < from_.size()) from_[i] = i;
    reached_ = std::max(reached_, std::min(i + 1, from_.size()));
  }
  // On a worker, at each decode.
  void decoded(std::size_t j) {
    std::lock_guard lock(mutex_);
    ++decodes_;
    const std::size_t at = j < reached_ ? from_[j] : reached_;
    const bool may_start = j <= at || (j - at < Pool::MAX_AHEAD && sums_[j + 1] - sums_[at] <= budget_);
    if (!may_start && misplaced_.empty())
      misplaced_ = "member " + std::to_string(j) + " decoded with the driver at " + std::to_string(at);
    changed_.notify_all();
  }
  void wait_for(std::size_t decodes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return decodes_ >= decodes; });
  }
  std::size_t decodes() {
    std::lock_guard lock(mutex_);
    return decodes_;
  }
  // The first decode of a member that should not have started, or "".
  std::string misplaced() {
    std::lock_guard lock(mutex_);
    return misplaced_;
  }

 private:
  const std::size_t budget_;
  std::vector<std::size_t> sums_;  // sums_[k]: the costs of the members before k
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::size_t> from_;  // for the members before reached_: the driver's place from which it could start
  std::size_t reached_ = 0;        // the members the driver has asked for or passed
  std::size_t decodes_ = 0;
  std::string misplaced_;
};

std::unique_ptr<Pool> pool_of(int workers, std::size_t budget, Watch& watch) {
  return std::make_unique<Pool>(workers, budget, [&watch](const Member& m, Worker&, std::unique_ptr<Record> r) {
    watch.decoded(m.value);
    if (m.value % 97 == 13) return std::unique_ptr<Record>();  // left to the driver
    if (!r) r = std::make_unique<Record>();
    r->decoded = m.value * 3 + 1;
    r->payload.reserve(m.payload);
    return r;
  });
}

// A pool given members 0, 1, ... (known to the driver as value * spacing), each holding
// as many bytes as it costs, the list closed, and the watch on its decodes.
struct WatchedPool {
  Watch watch;
  std::unique_ptr<Pool> pool;
  WatchedPool(int workers, std::size_t budget, const std::vector<std::size_t>& costs, std::size_t spacing = 1)
      : watch(costs, budget), pool(pool_of(workers, budget, watch)) {
    std::vector<Pool::Planned> planned;
    for (std::size_t i = 0; i < costs.size(); ++i) planned.push_back({i * spacing, costs[i], Member{i, costs[i]}});
    pool->add(planned);
    pool->close();
  }
};

TEST(AheadPool, TakesEveryMemberDecodedInOrder) {
  struct Case {
    const char* what;
    int workers;
    std::size_t budget;
    std::size_t cost;   // of every member, but each 50th costs `large`
    std::size_t large;
    std::size_t stride; // the driver takes every stride-th member and passes the others
  };
  const Case cases[] = {
      {"budget far larger than the archive", 4, 64u << 20, 1000, 1000, 1},
      {"budget for a few members only", 8, 4096, 1000, 1000, 1},
      {"members larger than the budget", 4, 4096, 1000, 10000, 1},
      {"passed members", 8, 8192, 1000, 3000, 3},
      {"passed members, more than the budget holds at a time", 4, 4096, 1000, 1000, 40},
      {"one worker, a tight budget", 1, 2000, 1000, 1000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr std::size_t COUNT = 3000;
    std::vector<std::size_t> costs(COUNT);
    for (std::size_t i = 0; i < COUNT; ++i) costs[i] = i % 50 == 0 ? c.large : c.cost;
    WatchedPool run(c.workers, c.budget, costs, 2);
    for (std::size_t i = 0; i < COUNT; i += c.stride) {
      run.watch.reach(i);
      std::unique_ptr<Record> r = run.pool->take(i * 2);
      if (i % 97 == 13) {
        EXPECT_EQ(r, nullptr) << i;
      } else {
        ASSERT_NE(r, nullptr) << i;
        EXPECT_EQ(r->decoded, i * 3 + 1) << i;
      }
      run.pool->give_back(std::move(r));
    }
    run.watch.reach(COUNT);
    EXPECT_EQ(run.pool->take(COUNT * 2), nullptr);  // no such member
    run.pool.reset();
    EXPECT_EQ(run.watch.misplaced(), "");
  }
}

TEST(AheadPool, MembersNotPlannedBetweenPlannedOnes) {
  // The driver asks for a member no worker decodes before each one they do (as for the
  // stored members between deflated ones), across more members than run ahead at once.
  const std::vector<std::size_t> costs(5000, 1000);
  WatchedPool run(4, 64u << 20, costs, 2);
  for (std::size_t i = 0; i < 5000; ++i) {
    if (i > 0) {
      EXPECT_EQ(run.pool->take(i * 2 - 1), nullptr);
    }
    run.watch.reach(i);
    std::unique_ptr<Record> r = run.pool->take(i * 2);
    if (i % 97 == 13) continue;
    ASSERT_NE(r, nullptr) << i;
    EXPECT_EQ(r->decoded, i * 3 + 1);
    run.pool->give_back(std::move(r));
  }
  run.pool.reset();
  EXPECT_EQ(run.watch.misplaced(), "");
}

// With the driver before its first member, the workers start as many members as the
// bounds allow and no more: MAX_AHEAD of them, or as many as the budget holds (one at
// least), whatever the number of workers.
TEST(AheadPool, RunsAheadAsFarAsTheBoundsAllow) {
  struct Case {
    const char* what;
    int workers;
    std::size_t budget;
    std::size_t cost;   // of every member
    std::size_t ahead;  // the members started
  };
  const Case cases[] = {
      {"budget far larger than the archive", 6, 64u << 20, 1000, Pool::MAX_AHEAD},
      {"budget for four members", 4, 4096, 1000, 4},
      {"budget for two members, one worker", 1, 2000, 1000, 2},
      {"members larger than the budget", 4, 4096, 10000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::size_t> costs(5000, c.cost);
    WatchedPool run(c.workers, c.budget, costs);
    run.watch.wait_for(c.ahead);  // a pool that goes less far hangs here, and fails by the timeout
    run.pool.reset();             // the decodes in progress end, no other starts
    EXPECT_EQ(run.watch.decodes(), c.ahead);
    EXPECT_EQ(run.watch.misplaced(), "");
  }
}

// Workers held at MAX_AHEAD go on once the driver has reached the middle of those members,
// as far as MAX_AHEAD past it. (The driver goes there in one step: the workers that have
// yet to see the bound when it takes members one by one stop at a place that depends on
// when they see it.)
TEST(AheadPool, GoesOnOnceTheDriverIsHalfWayThroughTheMembersAhead) {
  constexpr std::size_t HALF = Pool::MAX_AHEAD / 2;
  const std::vector<std::size_t> costs(5000, 1000);
  WatchedPool run(6, 64u << 20, costs);
  run.watch.wait_for(Pool::MAX_AHEAD);
  run.watch.reach(HALF - 1);
  run.pool->give_back(run.pool->take(HALF - 1));
  run.watch.wait_for(HALF + Pool::MAX_AHEAD);  // a pool that stays held hangs here
  run.pool.reset();
  EXPECT_EQ(run.watch.decodes(), HALF + Pool::MAX_AHEAD);
  EXPECT_EQ(run.watch.misplaced(), "");
}

TEST(AheadPool, StopsWhenTheDriverStopsEarly) {
  constexpr std::size_t COST = 1000;
  constexpr std::size_t TAKEN = 10;
  for (const std::size_t budget : {std::size_t(2000), std::size_t(64u << 20)}) {
    SCOPED_TRACE(budget);
    tally.restart();
    const std::vector<std::size_t> costs(5000, COST);
    WatchedPool run(6, budget, costs);
    for (std::size_t i = 0; i < TAKEN; ++i) {
      run.watch.reach(i);
      run.pool->give_back(run.pool->take(i));
    }
    run.pool.reset();  // joins the workers: a hang here fails the test by its timeout
    // Beyond the members taken, at most those started ahead of the driver: MAX_AHEAD, and
    // no more than the budget holds.
    EXPECT_LE(run.watch.decodes(), TAKEN + std::min(Pool::MAX_AHEAD, budget / COST));
    EXPECT_EQ(run.watch.misplaced(), "");
    EXPECT_EQ(tally.freed(), tally.made.load());  // the decodes not taken and the spares too
  }
}

TEST(AheadPool, MembersAddedWhileTheDriverWaits) {
  const std::vector<std::size_t> costs(1000, 1000);
  Watch watch(costs, 4096);
  auto pool = pool_of(3, 4096, watch);
  std::thread planner([&] {
    for (std::size_t batch = 0; batch < 20; ++batch) {
      std::vector<Pool::Planned> planned;
      for (std::size_t i = batch * 50; i < batch * 50 + 50; ++i) planned.push_back({i, 1000, Member{i, 1000}});
      pool->add(planned);
    }
    pool->close();
  });
  for (std::size_t i = 0; i < 1000; ++i) {
    watch.reach(i);
    std::unique_ptr<Record> r = pool->take(i);
    if (i % 97 != 13) {
      ASSERT_NE(r, nullptr) << i;
      EXPECT_EQ(r->decoded, i * 3 + 1);
    }
    pool->give_back(std::move(r));
  }
  planner.join();
  pool.reset();
  EXPECT_EQ(watch.misplaced(), "");
}

// The records given back that the pool does not keep as spares (those holding more than
// SPARE_CAPACITY, and those beyond MAX_SPARES) are freed by a worker, DISCARD_BATCH or
// more at a time: of those, fewer than DISCARD_BATCH are left for the pool's end to free
// on the driver's thread. No record outlives the pool.
TEST(AheadPool, FreesTheRecordsItDoesNotKeepOnAWorker) {
  struct Case {
    const char* what;
    std::size_t large_every;  // each such member's record holds more than a spare may
    std::size_t own_records;  // small records the driver made itself, given back at the end
  };
  const Case cases[] = {
      {"records above the spare limit", 2, 0},
      {"more records than the spares hold", 0, Pool::MAX_SPARES + 2 * Pool::DISCARD_BATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tally.restart();
    constexpr std::size_t COUNT = 200;
    constexpr std::size_t BUDGET = 8u << 20;
    std::vector<std::size_t> costs(COUNT);
    for (std::size_t i = 0; i < COUNT; ++i)
      costs[i] = c.large_every != 0 && i % c.large_every == 0 ? Pool::SPARE_CAPACITY + 1 : 1000;
    WatchedPool run(4, BUDGET, costs);
    std::size_t discarded = 0;  // the records given back that cannot be spares
    for (std::size_t i = 0; i < COUNT; ++i) {
      run.watch.reach(i);
      std::unique_ptr<Record> r = run.pool->take(i);
      if (r && r->capacity() > Pool::SPARE_CAPACITY) ++discarded;
      run.pool->give_back(std::move(r));
    }
    for (std::size_t i = 0; i < c.own_records; ++i) run.pool->give_back(std::make_unique<Record>());
    if (c.own_records > Pool::MAX_SPARES) discarded += c.own_records - Pool::MAX_SPARES;
    ASSERT_GE(discarded, Pool::DISCARD_BATCH);
    run.pool.reset();
    EXPECT_GT(tally.freed_elsewhere.load(), discarded - Pool::DISCARD_BATCH);
    EXPECT_EQ(tally.freed(), tally.made.load());
    EXPECT_EQ(run.watch.misplaced(), "");
  }
}

}  // namespace

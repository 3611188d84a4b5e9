// The pool that decodes members ahead: every member the driver takes comes back decoded
// from its own input, in the driver's order, whatever the budget, the costs and the
// members it passes; a pool stopped early stops. (Run under ThreadSanitizer in CI.)
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "shared/ahead_pool.hpp"

namespace {

struct Member {
  std::size_t value = 0;
};
struct Record {
  std::size_t decoded = 0;
  std::size_t capacity() const { return 0; }
};
struct Worker {
  bool ready() const { return true; }
};
using Pool = pelmora::AheadPool<Member, Record, Worker>;

std::unique_ptr<Pool> pool_of(int workers, std::size_t budget, std::atomic<int>& decodes) {
  return std::make_unique<Pool>(workers, budget, [&decodes](const Member& m, Worker&, std::unique_ptr<Record> r) {
    ++decodes;
    if (m.value % 97 == 13) return std::unique_ptr<Record>();  // left to the driver
    if (!r) r = std::make_unique<Record>();
    r->decoded = m.value * 3 + 1;
    return r;
  });
}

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
      {"one worker, a tight budget", 1, 2000, 1000, 1000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> decodes{0};
    auto pool = pool_of(c.workers, c.budget, decodes);
    constexpr std::size_t COUNT = 3000;
    std::vector<Pool::Planned> planned;
    for (std::size_t i = 0; i < COUNT; ++i)
      planned.push_back({i * 2, i % 50 == 0 ? c.large : c.cost, Member{i}});
    pool->add(planned);
    pool->close();
    for (std::size_t i = 0; i < COUNT; i += c.stride) {
      std::unique_ptr<Record> r = pool->take(i * 2);
      if (i % 97 == 13) {
        EXPECT_EQ(r, nullptr) << i;
      } else {
        ASSERT_NE(r, nullptr) << i;
        EXPECT_EQ(r->decoded, i * 3 + 1) << i;
      }
      pool->give_back(std::move(r));
    }
    EXPECT_EQ(pool->take(COUNT * 2), nullptr);  // no such member
  }
}

TEST(AheadPool, MembersNotPlannedBetweenPlannedOnes) {
  // The driver asks for a member no worker decodes before each one they do (as for the
  // stored members between deflated ones), across more members than run ahead at once.
  std::atomic<int> decodes{0};
  auto pool = pool_of(4, 64u << 20, decodes);
  std::vector<Pool::Planned> planned;
  for (std::size_t i = 0; i < 5000; ++i) planned.push_back({i * 2, 1000, Member{i}});
  pool->add(planned);
  pool->close();
  for (std::size_t i = 0; i < 5000; ++i) {
    if (i > 0) {
      EXPECT_EQ(pool->take(i * 2 - 1), nullptr);
    }
    std::unique_ptr<Record> r = pool->take(i * 2);
    if (i % 97 == 13) continue;
    ASSERT_NE(r, nullptr) << i;
    EXPECT_EQ(r->decoded, i * 3 + 1);
    pool->give_back(std::move(r));
  }
}

TEST(AheadPool, StopsWhenTheDriverStopsEarly) {
  for (const std::size_t budget : {std::size_t(2000), std::size_t(64u << 20)}) {
    std::atomic<int> decodes{0};
    auto pool = pool_of(6, budget, decodes);
    std::vector<Pool::Planned> planned;
    for (std::size_t i = 0; i < 5000; ++i) planned.push_back({i, 1000, Member{i}});
    pool->add(planned);
    pool->close();
    for (std::size_t i = 0; i < 10; ++i) pool->give_back(pool->take(i));
    pool.reset();  // joins the workers: a hang here fails the test by its timeout
    EXPECT_LE(decodes.load(), 5000);
  }
}

TEST(AheadPool, MembersAddedWhileTheDriverWaits) {
  std::atomic<int> decodes{0};
  auto pool = pool_of(3, 4096, decodes);
  std::thread planner([&] {
    for (std::size_t batch = 0; batch < 20; ++batch) {
      std::vector<Pool::Planned> planned;
      for (std::size_t i = batch * 50; i < batch * 50 + 50; ++i) planned.push_back({i, 1000, Member{i}});
      pool->add(planned);
    }
    pool->close();
  });
  for (std::size_t i = 0; i < 1000; ++i) {
    std::unique_ptr<Record> r = pool->take(i);
    if (i % 97 != 13) {
      ASSERT_NE(r, nullptr) << i;
      EXPECT_EQ(r->decoded, i * 3 + 1);
    }
    pool->give_back(std::move(r));
  }
  planner.join();
}

}  // namespace

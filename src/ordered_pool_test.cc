// The ordered pool with jobs that are only scripts: no file, no platform.
// Each job's script runs on a worker and may hold it at a gate the test
// opens, so the tests choose the order in which the jobs finish.
#include "ordered_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "identity_chains.h"
#include "test_flag.h"

namespace tesvo {
namespace {

struct ScriptJob : PoolJob {
  int index = 0;
  int attempts = 0;
};

// What one try of job `index` does: it fills the report (its line by
// default) and may wait, grow or take its turn through `pool`.
using Script = std::function<void(ScriptJob& job, OrderedPool& pool)>;

// Runs each job's script and keeps the log of what ran at once.
class ScriptRunner : public PoolRunner {
 public:
  void attempt(PoolJob& poolJob, size_t) override {
    ScriptJob& job = static_cast<ScriptJob&>(poolJob);
    // Its holds are counted from before the try to after it: a job alone
    // waits for them.
    const int running = ++running_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      mostAtOnce = std::max(mostAtOnce, running);
      if (job.alone() && running > 1) aloneWithOthers = true;
      started.push_back(job.index);
    }
    ++job.attempts;
    job.report.lines = "job " + std::to_string(job.index) + "\n";
    if (script) script(job, *pool);
    --running_;
  }

  Script script;
  OrderedPool* pool = nullptr;
  std::mutex mutex_;
  std::atomic<int> running_{0};
  int mostAtOnce = 0;
  bool aloneWithOthers = false;
  std::vector<int> started;  // the tries, in the order they began
};

struct Outcome {
  std::string out;
  int32_t replaced = 0;
  int32_t failed = 0;
};

// `jobs` jobs of `size` bytes each, with a line of text before every
// third one, through a pool of `workers`.
Outcome runJobs(ScriptRunner& runner, int jobs, int workers,
                PoolOptions options = PoolOptions(), uint64_t size = 0,
                const std::function<void()>& whileRunning = nullptr) {
  options.workers = workers;
  Outcome outcome;
  OrderedPool pool(runner, options,
                   [&](const std::string& text) { outcome.out += text; });
  runner.pool = &pool;
  for (int i = 0; i < jobs; ++i) {
    if (i % 3 == 0) pool.addText("text " + std::to_string(i) + "\n");
    auto job = std::make_unique<ScriptJob>();
    job->index = i;
    job->size = size;
    job->report.replaced = true;
    pool.add(std::move(job));
  }
  pool.addText("end\n");
  pool.handOver();
  if (whileRunning) whileRunning();
  pool.finish();
  outcome.replaced = pool.replacedCount();
  outcome.failed = pool.failedCount();
  return outcome;
}

std::string wholeOutput(int jobs) {
  std::string out;
  for (int i = 0; i < jobs; ++i) {
    if (i % 3 == 0) out += "text " + std::to_string(i) + "\n";
    out += "job " + std::to_string(i) + "\n";
  }
  return out + "end\n";
}

// Holds the jobs named in `order` until all of them have begun, then lets
// them finish one at a time in that order.
class FinishOrder {
 public:
  explicit FinishOrder(std::vector<int> order) : order_(std::move(order)) {}
  void arrive(int index) {
    if (std::find(order_.begin(), order_.end(), index) == order_.end()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] {
      return arrived_ == order_.size() && order_[turn_] == index;
    });
  }
  void left(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (turn_ < order_.size() && order_[turn_] == index) ++turn_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> order_;
  size_t arrived_ = 0;
  size_t turn_ = 0;
};

TEST(OrderedPoolTest, AnyFinishingOrderPrintsTheOneWorkerOutput) {
  const int kJobs = 8;
  std::vector<std::vector<int>> orders = {{0, 1, 2, 3, 4, 5, 6, 7},
                                          {7, 6, 5, 4, 3, 2, 1, 0},
                                          {7, 0, 1, 2, 3, 4, 5, 6},
                                          {1, 2, 3, 4, 5, 6, 7, 0}};
  for (unsigned seed = 1; seed <= 4; ++seed) {
    std::vector<int> shuffled = orders[0];
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
    orders.push_back(shuffled);
  }
  {
    ScriptRunner one;
    EXPECT_EQ(runJobs(one, kJobs, 1).out, wholeOutput(kJobs));
  }
  for (const std::vector<int>& order : orders) {
    ScriptRunner runner;
    FinishOrder finish(order);
    runner.script = [&](ScriptJob& job, OrderedPool&) {
      finish.arrive(job.index);
      finish.left(job.index);
    };
    const Outcome outcome = runJobs(runner, kJobs, kJobs);
    EXPECT_EQ(outcome.out, wholeOutput(kJobs));
    EXPECT_EQ(outcome.replaced, kJobs);
  }
}

// Steps run on the printing thread in job order, after every earlier line
// is printed, and may add to the job's lines and counts.
TEST(OrderedPoolTest, InOrderStepsRunOnThePrinterInJobOrder) {
  for (int workers : {1, 6}) {
    ScriptRunner runner;
    // The jobs before the drain finish last first.
    FinishOrder finish({2, 1, 0});
    runner.script = [&](ScriptJob& job, OrderedPool&) {
      if (workers == 1) return;
      finish.arrive(job.index);
      finish.left(job.index);
    };
    PoolOptions options;
    options.workers = workers;
    std::string out;
    std::vector<int> ran;
    const std::thread::id printer = std::this_thread::get_id();
    {
      OrderedPool pool(runner, options,
                       [&](const std::string& text) { out += text; });
      runner.pool = &pool;
      for (int i = 0; i < 6; ++i) {
        auto job = std::make_unique<ScriptJob>();
        job->index = i;
        job->after = [&, i](JobReport* report) {
          EXPECT_EQ(std::this_thread::get_id(), printer);
          ran.push_back(i);
          report->lines += "after " + std::to_string(i) + "\n";
          report->failed = i % 2 == 1;
        };
        pool.add(std::move(job));
        if (i == 2) {
          pool.drain();
          out += "[drained]\n";
        }
      }
      pool.finish();
      EXPECT_EQ(pool.failedCount(), 3);
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    std::string expected;
    for (int i = 0; i < 6; ++i) {
      expected +=
          "job " + std::to_string(i) + "\nafter " + std::to_string(i) + "\n";
      if (i == 2) expected += "[drained]\n";
    }
    EXPECT_EQ(out, expected) << workers;
  }
}

// A stop while some jobs run: those started finish and print, none starts
// after, and the output is a prefix of the whole run's.
TEST(OrderedPoolTest, StopEndsWithAPrefixOfTheWholeOutput) {
  const int kJobs = 20;
  const int kWorkers = 4;
  for (int held : {0, 3, 9}) {
    SCOPED_TRACE(held);
    ScriptRunner runner;
    std::atomic<bool> stop{false};
    PoolOptions options;
    options.stopRequested = [&] { return stop.load(); };
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool released = false;
    // Jobs `held` on wait until the stop; the others finish at once.
    runner.script = [&](ScriptJob& job, OrderedPool&) {
      if (job.index < held) return;
      std::unique_lock<std::mutex> lock(mutex);
      ++waiting;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    };
    const Outcome outcome = runJobs(runner, kJobs, kWorkers, options, 0, [&] {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return waiting == kWorkers; });
      stop = true;
      released = true;
      changed.notify_all();
    });
    const std::string whole = wholeOutput(kJobs);
    ASSERT_EQ(whole.compare(0, outcome.out.size(), outcome.out), 0)
        << outcome.out;
    // Every job before the held ones and one for each worker, no more.
    const int started = held + kWorkers;
    EXPECT_EQ(outcome.replaced, started);
    EXPECT_EQ(static_cast<int>(runner.started.size()), started);
    EXPECT_NE(outcome.out.find("job " + std::to_string(started - 1) + "\n"),
              std::string::npos);
    EXPECT_EQ(outcome.out.find("job " + std::to_string(started) + "\n"),
              std::string::npos);
  }
}

// The budget bounds the jobs in flight by their sizes; a job larger than
// the whole budget runs with no other.
TEST(OrderedPoolTest, BudgetBoundsTheJobsInFlight) {
  ScriptRunner runner;
  PoolOptions options;
  // Four workers keep 187 bytes each, the spares 563: a job of 100 bytes
  // holds 712, and two of them fit in what is left.
  options.budget = 3000;
  // Each job gives the pool a while to start the job two after it (which
  // the budget forbids while this one runs).
  runner.script = [&](ScriptJob& job, OrderedPool&) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<std::mutex> lock(runner.mutex_);
        if (static_cast<int>(runner.started.size()) > job.index + 2) return;
      }
      std::this_thread::yield();
    }
  };
  Outcome outcome = runJobs(runner, 24, 4, options, 100);
  EXPECT_EQ(outcome.out, wholeOutput(24));
  EXPECT_LE(runner.mostAtOnce, 2);
  options.budget = 2000;

  // Job 5 needs more than the whole budget.
  ScriptRunner large;
  std::atomic<int> inFlight{0};
  bool largeWithOthers = false;
  large.script = [&](ScriptJob& job, OrderedPool& pool) {
    ++inFlight;
    if (job.index == 5) {
      EXPECT_TRUE(pool.grow(job, 5000));
      largeWithOthers = inFlight.load() > 1;
    }
    std::this_thread::yield();
    --inFlight;
  };
  outcome = runJobs(large, 12, 4, options, 100);
  EXPECT_EQ(outcome.out, wholeOutput(12));
  EXPECT_FALSE(largeWithOthers);
}

// Only the earliest job unfinished may pass the budget: a later job that
// needs more than is left gives way, and passes once it runs alone.
TEST(OrderedPoolTest, OnlyTheEarliestJobPassesTheBudget) {
  for (int round = 0; round < 10; ++round) {
    ScriptRunner runner;
    PoolOptions options;
    options.budget = 4000;
    Flag laterTried;
    std::mutex mutex;
    std::vector<std::string> events;
    auto log = [&](const std::string& event) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(event);
    };
    runner.script = [&](ScriptJob& job, OrderedPool& pool) {
      if (job.index == 0) {
        // Grows only once the later job has been refused or waits.
        laterTried.wait();
        EXPECT_TRUE(pool.grow(job, 3000));
        log("0 grew");
        return;
      }
      if (job.attempts == 1) laterTried.set();
      const bool grew = pool.grow(job, 3000);
      if (!grew) {
        EXPECT_FALSE(job.alone());
        job.report.retry = true;
        return;
      }
      log("1 grew");
    };
    const Outcome outcome = runJobs(runner, 2, 2, options, 0);
    EXPECT_EQ(outcome.out, wholeOutput(2));
    EXPECT_EQ(events, (std::vector<std::string>{"0 grew", "1 grew"}));
  }
}

// A job that leaves its work for want of what the others hold runs again
// once every earlier job is done, with no other job running.
TEST(OrderedPoolTest, RetriedJobRunsAgainAlone) {
  for (int workers : {1, 3, 8}) {
    SCOPED_TRACE(workers);
    ScriptRunner runner;
    runner.script = [&](ScriptJob& job, OrderedPool&) {
      if (job.index % 4 == 1 && job.attempts == 1) job.report.retry = true;
      if (job.index % 4 == 1 && job.attempts == 2) {
        EXPECT_TRUE(job.alone());
      }
      std::this_thread::yield();
    };
    const Outcome outcome = runJobs(runner, 16, workers);
    EXPECT_EQ(outcome.out, wholeOutput(16));
    EXPECT_FALSE(runner.aloneWithOthers);
    EXPECT_EQ(std::count_if(runner.started.begin(), runner.started.end(),
                            [](int index) { return index % 4 == 1; }),
              8);
  }
}

// Growing jobs reserve in job order: a later job ready first waits for
// every earlier one to pass its turn, unless the room holds all of them.
TEST(OrderedPoolTest, ReservationsComeInJobOrder) {
  for (uint64_t roomLeft : {uint64_t{0}, uint64_t{1} << 50}) {
    SCOPED_TRACE(roomLeft);
    ScriptRunner runner;
    PoolOptions options;
    options.mostGrowth = [](uint64_t) { return uint64_t{100}; };
    std::mutex mutex;
    std::vector<int> reserved;
    Flag lastReady;
    runner.script = [&](ScriptJob& job, OrderedPool& pool) {
      // The jobs reach their reservation last first.
      if (job.index == 5) {
        lastReady.set();
      } else {
        lastReady.wait();
      }
      ASSERT_TRUE(pool.awaitTurn(job, roomLeft));
      {
        std::lock_guard<std::mutex> lock(mutex);
        reserved.push_back(job.index);
      }
      pool.passTurn(job);
    };
    const Outcome outcome = runJobs(runner, 6, 6, options);
    EXPECT_EQ(outcome.out, wholeOutput(6));
    ASSERT_EQ(reserved.size(), 6u);
    if (roomLeft == 0) {
      EXPECT_EQ(reserved, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    }
  }
}

// Jobs on one identity run one after another in the order they joined,
// with many waiting at once; jobs on other identities pass them by.
TEST(IdentityChainsTest, JobsOnOneIdentityRunInTheOrderTheyJoined) {
  const int kJobs = 64;
  for (int trial = 0; trial < 5; ++trial) {
    IdentityChains chains;
    std::mutex order;
    FileIdentity same{7, 1, 0};
    FileIdentity other{7, 2, 0};
    {
      std::lock_guard<std::mutex> lock(order);
      for (int i = 0; i < kJobs; ++i) chains.join(i % 2 == 0 ? same : other, i);
    }
    std::vector<int> ran[2];
    std::vector<std::thread> threads;
    // Started last first: each waits for the one before it.
    for (int i = kJobs - 1; i >= 0; --i) {
      threads.emplace_back([&, i] {
        const FileIdentity& identity = i % 2 == 0 ? same : other;
        std::unique_lock<std::mutex> lock(order);
        chains.awaitTurn(lock, identity, i);
        ran[i % 2].push_back(i);
        chains.leave(identity, i);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int parity = 0; parity < 2; ++parity) {
      ASSERT_EQ(ran[parity].size(), static_cast<size_t>(kJobs / 2));
      for (int k = 0; k < kJobs / 2; ++k)
        EXPECT_EQ(ran[parity][k], 2 * k + parity);
    }
  }
}

}  // namespace
}  // namespace tesvo

// The supervisor over real children: the slot, the log ring and the pump
// working together. The log ring is process-wide, so tests look for their
// own unique markers rather than at whole snapshots.

#include "service/hub/supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/log_ring.hpp"

namespace qarn {
namespace {

using namespace std::chrono_literals;

std::string logs() { return snapshot_logs().text; }

// Waits (bounded) until the log ring holds `needle`.
bool wait_for_log(const std::string& needle) {
  for (int i = 0; i < 500; ++i) {
    if (logs().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A process that exists and is not a zombie.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// The pids that children wrote as "pid:<n>" entries after the entry `marker`.
std::vector<int> pids_after(const std::string& marker) {
  std::vector<int> pids;
  const std::string text = logs();
  std::size_t at = text.find(marker + "\n");
  if (at == std::string::npos) return pids;
  while ((at = text.find("\npid:", at)) != std::string::npos) {
    at += 5;
    pids.push_back(std::stoi(text.substr(at)));
  }
  return pids;
}

TEST(Supervisor, StartCapturesStopEndsAndNothingIsLogged) {
  EXPECT_EQ(stop_child(), "");  // no child: nothing happens
  const std::string before = logs();
  EXPECT_EQ(start_child({QARN_CHILD_PATH, "errtext:sup-a\n;errtext:sup-b\r\n;sleep:60000"}), "");
  ASSERT_TRUE(wait_for_log("sup-a\n\nsup-b\n"));
  EXPECT_EQ(stop_child(), "");
  const std::string after = logs();
  EXPECT_EQ(after.find("sup-a"), before.size()) << "start and stop themselves append nothing";
}

TEST(Supervisor, StartReplacesTheRunningChildOnlyAfterItEnded) {
  append_log("marker-replace");
  ASSERT_EQ(start_child({QARN_CHILD_PATH, "pid;errtext:replace-1\n;sleep:60000"}), "");
  ASSERT_TRUE(wait_for_log("replace-1"));
  const std::vector<int> first = pids_after("marker-replace");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(start_child({QARN_CHILD_PATH, "pid;errtext:replace-2\n;sleep:60000"}), "");
  EXPECT_FALSE(alive(first[0])) << "the old child is gone once start returns";
  ASSERT_TRUE(wait_for_log("replace-2"));
  const std::vector<int> both = pids_after("marker-replace");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(alive(both[1]));
  stop_child();
  EXPECT_FALSE(alive(both[1]));
}

TEST(Supervisor, FailedLaunchStopsTheChildAndIsReplyAndNewestEntry) {
  append_log("marker-fail");
  ASSERT_EQ(start_child({QARN_CHILD_PATH, "pid;errtext:fail-1\n;sleep:60000"}), "");
  ASSERT_TRUE(wait_for_log("fail-1"));
  const int pid = pids_after("marker-fail").at(0);
  EXPECT_EQ(start_child({"qarn-no-such-program", ""}), "program not found");
  EXPECT_FALSE(alive(pid));
  const std::string text = logs();
  EXPECT_EQ(text.substr(text.size() - 18), "program not found\n");
  EXPECT_EQ(stop_child(), "");
}

TEST(Supervisor, ConcurrentStartsLeaveExactlyOneChildAndStopLeavesNone) {
  append_log("marker-race");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] { start_child({QARN_CHILD_PATH, "pid;errtext:race\n;sleep:60000"}); });
  }
  for (auto& t : threads) t.join();
  // A child killed by the next start may never have written its pid; one
  // that was lost track of keeps running and does write it.
  ASSERT_TRUE(wait_for_log("race"));
  std::this_thread::sleep_for(300ms);
  const std::vector<int> pids = pids_after("marker-race");
  ASSERT_GE(pids.size(), 1u);
  int running = 0;
  for (int pid : pids) running += alive(pid);
  EXPECT_EQ(running, 1);
  stop_child();
  for (int pid : pids) EXPECT_FALSE(alive(pid)) << pid;
}

TEST(Supervisor, GrandchildHoldingStandardErrorKeepsFeedingAfterStop) {
  ASSERT_EQ(start_child({QARN_CHILD_PATH, "spawn:sleep:300,errtext:grandchild-late\n;errtext:parent\n;sleep:60000"}), "");
  ASSERT_TRUE(wait_for_log("parent"));
  stop_child();
  EXPECT_TRUE(wait_for_log("grandchild-late"));
}

}  // namespace
}  // namespace qarn

#include "service/hub/supervisor.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "service/hub/child.hpp"
#include "service/hub/fatal.hpp"
#include "service/hub/log_ring.hpp"
#include "service/hub/output_pump.hpp"

namespace qarn {
namespace {

// Lock order: the slot's lock before the log ring's (a failed launch appends
// its text while the slot is locked); nothing takes them the other way round.
struct ChildSlot {
  std::mutex mu;
  // guarded by mu: the child that start_child launched last, until stop_child
  // takes it out. A child that ended by itself stays until then.
  std::unique_ptr<ChildProcess> child;
};

ChildSlot& child_slot() {
  static ChildSlot* slot = new ChildSlot;  // never destroyed
  return *slot;
}

// Takes the child out of the slot, ends it and waits for it. The caller holds
// the slot's lock.
void stop_locked(ChildSlot& slot) {
  std::unique_ptr<ChildProcess> child = std::move(slot.child);
  if (child) child->terminate_and_wait();
  // Releasing the record closes its handles; the process is already gone.
}

}  // namespace

std::string stop_child() {
  ChildSlot& slot = child_slot();
  std::lock_guard lock(slot.mu);
  stop_locked(slot);
  return {};
}

std::string start_child(StartParams params) {
  ChildSlot& slot = child_slot();
  // One hold of the lock from the stop through the launch: two concurrent
  // starts could otherwise both stop the old child and then both store a new
  // one, and the slot would lose track of a running child.
  std::lock_guard lock(slot.mu);
  stop_locked(slot);

  Result<LaunchedChild> launched = launch_child(params.path, params.arg);
  if (!launched) {
    std::string text = std::move(launched).error().text;
    append_log(text);
    return text;
  }
  if (!launched->stderr_reader) fatal_error("launch returned no standard-error reader");
  slot.child = std::move(launched->process);
  // The pump thread owns the read end from here on; the thread is detached and
  // nothing ever joins it.
  std::shared_ptr<StderrReader> reader = std::move(launched->stderr_reader);
  spawn_detached_thread([reader = std::move(reader)] { run_output_pump(*reader); });
  return {};
}

}  // namespace qarn

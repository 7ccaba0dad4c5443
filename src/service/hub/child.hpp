#pragma once
// The narrow interface through which the supervisor and the output pump reach
// the operating system. child_win.cpp and child_posix.cpp implement it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "service/hub/result.hpp"

namespace qarn {

// The service's read end of the pipe connected to a child's standard error.
class StderrReader {
 public:
  virtual ~StderrReader() = default;  // closes the read end

  // Blocks, without polling, until at least one byte has arrived. Returns the
  // number of bytes read, 0 at the end of input (every write end closed; a
  // broken pipe counts as the end), or -1 when the read failed otherwise.
  virtual std::ptrdiff_t read(char* buffer, std::size_t size) = 0;
};

// A launched child: its process (and, on Windows, primary thread) handles.
class ChildProcess {
 public:
  // Closes the handles. Never ends the process: a child outlives its record.
  virtual ~ChildProcess() = default;

  // Ends the process (Windows: TerminateProcess with exit code 1; POSIX:
  // SIGKILL) and waits for it without a time limit. A child that has already
  // ended is not a failure; no failure is reported.
  virtual void terminate_and_wait() noexcept = 0;
};

struct LaunchedChild {
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<StderrReader> stderr_reader;
};

// Launches `path` with the single argument `arg`; standard input and output
// are the service's own, standard error a new pipe. On failure no process
// exists and the error holds the launch error's text. Callers serialise
// launches (the supervisor holds its slot lock), because handles prepared for
// one child must never be inherited by another.
Result<LaunchedChild> launch_child(std::string_view path, std::string_view arg);

// Runs `body` on a new detached thread with a 2 MiB stack reservation. A
// thread that cannot be created is fatal ("failed to spawn thread").
void spawn_detached_thread(std::function<void()> body);

}  // namespace qarn

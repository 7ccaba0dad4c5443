// Windows reference for start+stop cycles: each cycle creates the child with
// standard error on a new pipe, terminates it, waits for it and closes every
// handle.
//
//   cycles_ref_win.exe <program> <arg> <cycles>
//
// Prints "<cycles> <seconds> <failed-spawns>"; a failed spawn (Wine's rare
// 1359) is counted and retried, not fatal.
#include <cstdlib>

#include "win_common.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: cycles_ref_win <program> <arg> <cycles>\n");
    return 2;
  }
  std::wstring path = widen(argv[1]);
  std::wstring cmd = command_line(path, widen(argv[2]));
  long cycles = std::strtol(argv[3], nullptr, 10);
  long failed = 0;
  double t0 = now_seconds();
  for (long i = 0; i < cycles; ++i) {
    Spawned child;
    DWORD err = spawn_with_stderr_pipe(path, cmd, &child);
    if (err != 0) {
      if (++failed > cycles) {
        std::fprintf(stderr, "CreateProcessW keeps failing: %lu\n", err);
        return 1;
      }
      --i;
      continue;
    }
    TerminateProcess(child.process, 1);
    WaitForSingleObject(child.process, INFINITE);
    CloseHandle(child.process);
    CloseHandle(child.thread);
    CloseHandle(child.read_end);
  }
  double t1 = now_seconds();
  std::printf("%ld %.6f %ld\n", cycles, t1 - t0, failed);
  return 0;
}

// Windows reference for capture throughput: spawns the child with standard
// error on a pipe and reads it into an 8192-byte buffer until end of input.
//
//   capture_ref_win.exe <program> <arg>
//
// Prints "<bytes> <seconds> <failed-spawns>", timed from just before the spawn
// to end of input (child waited for as well).
#include "win_common.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: capture_ref_win <program> <arg>\n");
    return 2;
  }
  std::wstring path = widen(argv[1]);
  std::wstring cmd = command_line(path, widen(argv[2]));
  double t0 = now_seconds();
  Spawned child;
  int failed = 0;
  for (;;) {
    DWORD err = spawn_with_stderr_pipe(path, cmd, &child);
    if (err == 0) break;
    if (++failed == 5) {
      std::fprintf(stderr, "CreateProcessW failed: %lu\n", err);
      return 1;
    }
  }
  static char buf[8192];
  long long total = 0;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(child.read_end, buf, sizeof buf, &n, nullptr) || n == 0) break;
    total += n;
  }
  CloseHandle(child.read_end);
  WaitForSingleObject(child.process, INFINITE);
  CloseHandle(child.process);
  CloseHandle(child.thread);
  double t1 = now_seconds();
  std::printf("%lld %.6f %d\n", total, t1 - t0, failed);
  return 0;
}

/* Reference for capture throughput: the plainest way to drain a child's
 * standard error. Spawns the child with stderr on a pipe and reads the pipe
 * into an 8192-byte buffer until end of input, touching each byte no further.
 *
 *   capture_ref <program> <arg>
 *
 * Prints "<bytes> <seconds>", timed from just before the spawn to end of input
 * (the child reaped as well).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: capture_ref <program> <arg>\n");
    return 2;
  }
  double t0 = now();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    perror("pipe2");
    return 1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  char *child_argv[] = {argv[1], argv[2], NULL};
  pid_t pid;
  int rc = posix_spawn(&pid, argv[1], &fa, NULL, child_argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    fprintf(stderr, "posix_spawn: %s\n", strerror(rc));
    return 1;
  }
  static char buf[8192];
  long long total = 0;
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      total += n;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      perror("read");
      return 1;
    }
  }
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  double t1 = now();
  printf("%lld %.6f\n", total, t1 - t0);
  return 0;
}

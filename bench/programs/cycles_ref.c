/* Reference for start+stop cycles: what one cycle costs at the system-call
 * level. Each cycle makes a stderr pipe, spawns the child, closes the write
 * end, kills the child with SIGKILL, reaps it and closes the read end.
 *
 *   cycles_ref <program> <arg> <cycles>
 *
 * Prints "<cycles> <seconds>".
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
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
  if (argc != 4) {
    fprintf(stderr, "usage: cycles_ref <program> <arg> <cycles>\n");
    return 2;
  }
  long cycles = strtol(argv[3], NULL, 10);
  char *child_argv[] = {argv[1], argv[2], NULL};
  double t0 = now();
  for (long i = 0; i < cycles; ++i) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      perror("pipe2");
      return 1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[1], &fa, NULL, child_argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      fprintf(stderr, "posix_spawn: %s\n", strerror(rc));
      return 1;
    }
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    close(fds[0]);
  }
  double t1 = now();
  printf("%ld %.6f\n", cycles, t1 - t0);
  return 0;
}

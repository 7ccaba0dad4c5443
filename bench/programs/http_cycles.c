/* Drives start+stop cycles through the service's HTTP interface on one
 * keep-alive connection: POST /start with the given JSON body, then
 * POST /stop, each reply read in full before the next request is sent.
 * Written in C rather than in the Python driver so that the client's own
 * cost per request stays small beside the service's.
 *
 *   http_cycles <port> <start-body-json> <cycles>
 *
 * Prints "<cycles> <seconds> <failed-starts>"; a start whose reply has a body
 * carries a launch error (counted, not fatal: under Wine process creation
 * very rarely fails on its own).
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void send_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      perror("send");
      exit(1);
    }
    p += w;
    n -= (size_t)w;
  }
}

static char buf[1 << 16];
static size_t have;

/* Reads one reply; returns its status and stores the body length. */
static int read_reply(int fd, long *body_len) {
  for (;;) {
    char *end = memmem(buf, have, "\r\n\r\n", 4);
    if (end) {
      size_t head = (size_t)(end - buf) + 4;
      int status = 0;
      sscanf(buf, "HTTP/%*s %d", &status);
      long len = 0;
      for (char *line = strstr(buf, "\r\n"); line && line < end; line = strstr(line + 2, "\r\n")) {
        if (strncasecmp(line + 2, "content-length:", 15) == 0) len = strtol(line + 17, NULL, 10);
      }
      while (have < head + (size_t)len) {
        ssize_t r = recv(fd, buf + have, sizeof buf - have, 0);
        if (r <= 0) {
          fprintf(stderr, "connection closed in a reply body\n");
          exit(1);
        }
        have += (size_t)r;
      }
      size_t used = head + (size_t)len;
      memmove(buf, buf + used, have - used);
      have -= used;
      *body_len = len;
      return status;
    }
    if (have == sizeof buf) {
      fprintf(stderr, "reply head too long\n");
      exit(1);
    }
    ssize_t r = recv(fd, buf + have, sizeof buf - have, 0);
    if (r <= 0) {
      fprintf(stderr, "connection closed before a reply\n");
      exit(1);
    }
    have += (size_t)r;
  }
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: http_cycles <port> <start-body-json> <cycles>\n");
    return 2;
  }
  int port = atoi(argv[1]);
  const char *body = argv[2];
  long cycles = strtol(argv[3], NULL, 10);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    perror("connect");
    return 1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  char start[8192];
  int n = snprintf(start, sizeof start,
                   "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Content-Length: %zu\r\n\r\n%s",
                   strlen(body), body);
  if (n <= 0 || (size_t)n >= sizeof start) {
    fprintf(stderr, "start body too long\n");
    return 2;
  }
  static const char stop[] = "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";

  long failed = 0;
  double t0 = now();
  for (long i = 0; i < cycles; ++i) {
    long len;
    send_all(fd, start, (size_t)n);
    int status = read_reply(fd, &len);
    if (status != 200) {
      fprintf(stderr, "start answered %d\n", status);
      return 1;
    }
    if (len != 0) ++failed;
    send_all(fd, stop, sizeof stop - 1);
    status = read_reply(fd, &len);
    if (status != 200) {
      fprintf(stderr, "stop answered %d\n", status);
      return 1;
    }
  }
  double t1 = now();
  close(fd);
  printf("%ld %.6f %ld\n", cycles, t1 - t0, failed);
  return 0;
}

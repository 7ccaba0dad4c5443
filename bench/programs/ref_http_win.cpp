// Minimal Winsock HTTP/1.1 server, the Wine reference for GET /ping: blocking
// sockets, one thread per connection, keep-alive, and the same 7-byte reply
// for every request, with headers of the same shape as the service's.
//
//   ref_http_win.exe <port>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kReply[] =
    "HTTP/1.1 200 OK\r\n"
    "content-type: text/plain; charset=utf-8\r\n"
    "content-length: 7\r\n"
    "date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
    "\r\n"
    "2024125";

bool send_all(SOCKET s, const char* p, int n) {
  while (n > 0) {
    int w = send(s, p, n, 0);
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

// Answers every request head on the connection; request bodies (none are
// expected) are not supported.
DWORD WINAPI serve(void* arg) {
  SOCKET s = reinterpret_cast<SOCKET>(arg);
  static thread_local char buf[16384];
  int have = 0;
  for (;;) {
    int r = recv(s, buf + have, static_cast<int>(sizeof buf) - have, 0);
    if (r <= 0) break;
    have += r;
    int start = 0;
    for (;;) {
      const char* end = nullptr;
      for (int i = start; i + 3 < have; ++i) {
        if (std::memcmp(buf + i, "\r\n\r\n", 4) == 0) {
          end = buf + i;
          break;
        }
      }
      if (!end) break;
      start = static_cast<int>(end - buf) + 4;
      if (!send_all(s, kReply, sizeof kReply - 1)) {
        closesocket(s);
        return 0;
      }
    }
    std::memmove(buf, buf + start, have - start);
    have -= start;
    if (have == static_cast<int>(sizeof buf)) break;
  }
  closesocket(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ref_http_win <port>\n");
    return 2;
  }
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 128) != 0) {
    std::fprintf(stderr, "bind/listen failed: %d\n", WSAGetLastError());
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    SOCKET s = accept(ls, nullptr, nullptr);
    if (s == INVALID_SOCKET) continue;
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    HANDLE t = CreateThread(nullptr, 0, serve, reinterpret_cast<void*>(s), 0, nullptr);
    if (t) {
      CloseHandle(t);
    } else {
      closesocket(s);
    }
  }
}

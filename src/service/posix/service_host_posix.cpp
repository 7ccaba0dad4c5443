// The Linux port's service host. systemd's Type=notify protocol stands in for
// the service control manager: the service reports READY=1 once (its RUNNING),
// and a SIGTERM (its stop) ends the process at once with exit code 0.

#include "service/posix/service_host.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "service/hub/endpoint.hpp"
#include "service/hub/fatal.hpp"
#include "service/hub/system_error.hpp"
#include "service/posix/unique_fd.hpp"

namespace qarn {
namespace {

// Sends one datagram to the socket that NOTIFY_SOCKET names (a path, or an
// abstract name written with a leading "@"). Failures are dropped, as a
// failed status report is under the service control manager.
void notify(std::string_view socket_name, std::string_view message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_name.empty() || socket_name.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
  unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  (void)::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                 len);
}

// Runs on its own thread: waits for SIGTERM and ends the process the way a
// stop control does: flush standard output, exit 0, no destructors, no
// waiting for requests in progress, children left running.
void* stop_waiter(void*) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) == 0 && sig == SIGTERM) {
      std::fflush(stdout);
      ::_exit(0);
    }
  }
}

}  // namespace

int run_service_entry() {
  install_fault_policy();

  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  if (notify_socket == nullptr || *notify_socket == '\0') {
    std::fputs(
        "Error: not started by the service manager: NOTIFY_SOCKET is not set "
        "(run as a systemd Type=notify service)\n",
        stderr);
    return 1;
  }

  // Block SIGTERM before any thread exists, so every thread inherits the
  // mask and only the waiter receives it. Writes to a closed connection must
  // report an error rather than kill the service.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  pthread_t waiter;
  if (::pthread_create(&waiter, nullptr, stop_waiter, nullptr) != 0) fatal_error("failed to spawn thread");
  ::pthread_detach(waiter);

  {
    Runtime runtime;
    // Ready before the listener exists, as RUNNING is reported before the
    // bind on Windows; a failed bind ends the process afterwards.
    notify(notify_socket, "READY=1");
    run_endpoint(runtime);
  }
  // The endpoint ended with a failure. Like a service whose main function
  // returned, the process stays until it is told to stop.
  for (;;) ::pause();
}

}  // namespace qarn

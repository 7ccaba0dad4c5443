// Child launch for the Linux port: argv is [path, arg]; standard input and
// output are the service's own, standard error a new pipe. Every descriptor
// of the service is close-on-exec, so the child gets exactly these three.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "service/hub/child.hpp"
#include "service/hub/fatal.hpp"
#include "service/hub/system_error.hpp"
#include "service/posix/unique_fd.hpp"

extern char** environ;

namespace qarn {
namespace {

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}

  // The process is never reaped here, so its pid cannot be reused while the
  // record exists: the later SIGKILL always reaches this child or its zombie.
  ~PosixChild() override = default;

  void terminate_and_wait() noexcept override {
    // ESRCH cannot happen before the reap below; a child that already ended
    // is a zombie, which the kill leaves as it is.
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_;
};

class PipeReader final : public StderrReader {
 public:
  explicit PipeReader(unique_fd fd) : fd_(std::move(fd)) {}

  std::ptrdiff_t read(char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, size);
      if (n >= 0) return n;
      if (errno != EINTR) return -1;
    }
  }

 private:
  unique_fd fd_;
};

bool is_executable_file(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(name.c_str(), X_OK) == 0;
}

// A path with a "/" names a location and is used as given; a bare name is
// looked for along PATH only (never in the current directory).
Result<std::string> resolve_program(std::string_view path) {
  if (path.empty() || path.back() == '/') return fail("program path has no file name");
  if (path.find('\0') != std::string_view::npos) return fail("nul byte found in provided data");
  if (path.find('/') != std::string_view::npos) return std::string(path);
  const char* path_var = std::getenv("PATH");
  std::string_view dirs = path_var ? path_var : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(path);
    if (is_executable_file(candidate)) return candidate;
  }
  return fail("program not found");
}

struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<LaunchedChild> launch_child(std::string_view path, std::string_view arg) {
  Result<std::string> program = resolve_program(path);
  if (!program) return unexpected(std::move(program).error());
  if (arg.find('\0') != std::string_view::npos) return fail("nul byte found in provided data");

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_error_text(last_system_error()));
  unique_fd read_end(fds[0]);
  unique_fd write_end(fds[1]);

  SpawnAttributes sa;
  // dup2 onto 2 clears close-on-exec for the child's copy only.
  posix_spawn_file_actions_adddup2(&sa.actions, write_end.get(), STDERR_FILENO);
  // The service blocks SIGTERM in every thread and ignores SIGPIPE; a child
  // starts with the defaults.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string arg_copy(arg);
  std::string argv0(path);
  char* argv[] = {argv0.data(), arg_copy.data(), nullptr};
  pid_t pid = 0;
  // glibc's posix_spawn reports a failed exec (a missing file, no permission)
  // as its result, so no process is left behind on failure.
  const int rc = ::posix_spawn(&pid, program->c_str(), &sa.actions, &sa.attr, argv, environ);
  // Close our copy of the write end at once, or end of input never arrives.
  write_end.reset();
  if (rc != 0) return fail(system_error_text(static_cast<std::uint32_t>(rc)));

  return LaunchedChild{std::make_unique<PosixChild>(pid), std::make_unique<PipeReader>(std::move(read_end))};
}

void spawn_detached_thread(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* task = new std::function<void()>(std::move(body));
  pthread_t thread;
  const int rc = ::pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
        (*fn)();
        return nullptr;
      },
      task);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal_error("failed to spawn thread");
}

}  // namespace qarn

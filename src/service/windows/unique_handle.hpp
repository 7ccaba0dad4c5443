#pragma once
// Ownership of one kernel handle.

#include <windows.h>

#include <utility>

namespace qarn {

// Owns one HANDLE and closes it when released. Win32 APIs disagree on how they
// say "no handle" (CreateFileW and CreateNamedPipeW give INVALID_HANDLE_VALUE,
// most others NULL), so both are stored as NULL and count as empty. Never wrap
// a pseudo-handle such as GetCurrentProcess(), which is also -1.
class unique_handle {
 public:
  unique_handle() = default;
  explicit unique_handle(HANDLE h) noexcept : h_(normalize(h)) {}
  unique_handle(unique_handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  unique_handle& operator=(unique_handle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  unique_handle(const unique_handle&) = delete;
  unique_handle& operator=(const unique_handle&) = delete;
  ~unique_handle() { reset(); }

  HANDLE get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != nullptr; }
  [[nodiscard]] HANDLE release() noexcept { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) noexcept {
    if (h_) ::CloseHandle(h_);
    h_ = normalize(h);
  }

 private:
  static HANDLE normalize(HANDLE h) noexcept { return h == INVALID_HANDLE_VALUE ? nullptr : h; }

  HANDLE h_ = nullptr;
};

}  // namespace qarn

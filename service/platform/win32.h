#pragma once

// Helpers shared by the Windows halves of the platform seams; included only by *_win.cpp.

#include <windows.h>
// These need windows.h before them.
#include <sddl.h>
#include <tlhelp32.h>

#include <string>
#include <string_view>

#include "error.h"

namespace tessaril::platform::win32 {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view wide);

// The system's text for a Windows error code, without the trailing line break
// ("The specified service does not exist as an installed service.").
std::string errorMessage(DWORD code);

// An Error with the text of GetLastError().
Error lastError();

// Closes a kernel handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tessaril::platform::win32

#pragma once

// Failures as values: the kind, the message the user sees, and the Expected type that carries them.

#include <QString>
#include <expected>

namespace tessaril::app {

// Failures travel as values between the app's units; their display text is what the user sees.
enum class FailureKind {
  state,     // "Bad state: …" — the object is not in a state that allows the operation
  timeout,   // "TimeoutException: …"
  general,   // "Exception: …"
  platform,  // shown as the platform words it
};

struct Failure {
  FailureKind kind = FailureKind::general;
  QString message;

  QString displayText() const;

  static Failure state(QString message) { return {FailureKind::state, std::move(message)}; }
  static Failure timeout(QString message) { return {FailureKind::timeout, std::move(message)}; }
  static Failure general(QString message) { return {FailureKind::general, std::move(message)}; }
  static Failure platform(QString message) { return {FailureKind::platform, std::move(message)}; }
};

template <class T>
using Expected = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(Failure failure) {
  return std::unexpected(std::move(failure));
}

}  // namespace tessaril::app

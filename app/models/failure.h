#pragma once

#include <QString>
#include <expected>

namespace tessaril::app {

// Failures travel as values between the app's units; their display text is what the user sees.
enum class FailureKind {
  State,     // "Bad state: …" — the object is not in a state that allows the operation
  Timeout,   // "TimeoutException: …"
  General,   // "Exception: …"
  Platform,  // shown as the platform words it
};

struct Failure {
  FailureKind kind = FailureKind::General;
  QString message;

  QString displayText() const;

  static Failure state(QString message) { return {FailureKind::State, std::move(message)}; }
  static Failure timeout(QString message) { return {FailureKind::Timeout, std::move(message)}; }
  static Failure general(QString message) { return {FailureKind::General, std::move(message)}; }
  static Failure platform(QString message) { return {FailureKind::Platform, std::move(message)}; }
};

template <class T>
using Expected = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(Failure failure) {
  return std::unexpected(std::move(failure));
}

}  // namespace tessaril::app

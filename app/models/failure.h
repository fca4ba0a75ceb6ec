#pragma once

// Failures as values: the kind, the message the user sees, and the Expected type that carries them.

#include <QString>
#include <expected>
#include <optional>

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

// The localization key of the headline shown above a failure's text (`shown`, exactly as the user
// sees it: a display text, a reason the service gave, or a setup step's message), for the kinds
// the app knows: could not connect, the service stopped, the setup failed. None for the rest,
// which show their text alone.
std::optional<QString> failureHeadlineKey(const QString& shown);

template <class T>
using Expected = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(Failure failure) {
  return std::unexpected(std::move(failure));
}

}  // namespace tessaril::app

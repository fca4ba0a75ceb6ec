#pragma once

// The filtering platform as the kill switch uses it: a session whose filters live as long as it
// does. Windows: the Windows Filtering Platform. Elsewhere: the simulated world's record of the
// filters (filters.json and a "wfp" line per change in calls.jsonl of the world named by
// TESSARIL_SIM_WORLD).

#include <memory>
#include <vector>

#include "common/error.h"
#include "kill_switch.h"

namespace tessaril::platform {

class FilterSession {
 public:
  // Closing the session removes its filters and its sublayer.
  virtual ~FilterSession() = default;
  // Puts `filters` in place of those the session holds now, in one transaction: there is no
  // moment with neither set in place. On failure the former set stays.
  virtual Result<void> replace(const std::vector<FirewallFilter>& filters) = 0;
};

// A dynamic session: the platform removes what it added when the session's handle closes, also
// when the process ends without closing it. Fails where the platform offers none (under Wine: its
// engine cannot be opened); then no other function of the platform has been called.
Result<std::unique_ptr<FilterSession>> openFilterSession();

}  // namespace tessaril::platform

// Shared internals of the stream class model.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "sc_host.h"

namespace sc {

// One stream instance the host opened.
struct StreamSlot {
  ULONG number = 0;
  std::unique_ptr<HW_STREAM_OBJECT> object;
  Extension extension;
  bool open = false;
};

// Every live host, so the minidriver's calls (which name an SRB, a driver object or a clock)
// find theirs.
std::mutex& HostsLock();
std::vector<Host*>& Hosts();

// Routes a completion notification to the host that sent the SRB.
void CompleteFromMinidriver(PHW_STREAM_REQUEST_BLOCK srb, bool asStream);
Host* HostOfClock(HANDLE clock);

}  // namespace sc

// Delivery of SIGINT and SIGTERM into a queue that holds one signal.
// Until WaitForStopSignal() is called the two signals keep their default
// effect (the process ends at once).
#pragma once

namespace platform {

// Installs handlers for SIGINT and SIGTERM, blocks until one arrives (which
// one does not matter), then returns. The handlers stay installed.
void WaitForStopSignal();

}  // namespace platform

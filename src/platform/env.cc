/*
 * Builds the production Env: header defaults plus a real thread sleep.
 */
#include "platform/env.h"

#include <thread>

namespace platform {

Env Env::Production() {
  Env env;
  env.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  return env;
}

}  // namespace platform

#include "agent/handler.h"
#include "platform/fs.h"

namespace agent {

void EnterMethodFrame(const Agent& agent) {
  auto file = platform::OpenAppend(agent.env.paths.logFile, 0666);
  if (!file) {
    platform::PrintToStderr("Failed to open log file. " + file.error().text());
    return;
  }
  platform::Logger::Instance().SetDestination(std::move(*file));
}

}  // namespace agent

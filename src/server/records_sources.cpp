/*
 * Collects status from the bridge, autostart, speech-to-text and engine components as JSON,
 * keeping nothing between calls.
 */
#include "server/records_sources.h"

#include "ai/engine_status.h"
#include "asr/asr.h"
#include "autostart/autostart.h"
#include "bridge/manager.h"

namespace orvi::server {

base::Json bridgeStatusJson(bridge::Manager* bridge) {
  // A service without a bridge is a normal case, answered before the pointer is used.
  if (bridge == nullptr) return nullptr;
  return bridge->Status();
}

base::Json autostartStatusJson() {
  return autostart::ToJson(autostart::GetStatus());
}

base::Json asrStatusJson(const store::Settings& settings) {
  return asr::ToJson(asr::CheckStatus(settings));
}

base::Json engineStatusJson(const store::Settings& settings) {
  return ai::ToJson(ai::CheckEngineStatus(settings));
}

}  // namespace orvi::server

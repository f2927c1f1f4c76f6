#include "server/records_sources.h"

#include "ai/engine_status.h"
#include "asr/asr.h"
#include "autostart/autostart.h"

namespace orvi::server {

// FIXME: the bridge Manager's Status, once the bridge module exists.
base::Json bridgeStatusJson(bridge::Manager* /*bridge*/) {
  return nullptr;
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

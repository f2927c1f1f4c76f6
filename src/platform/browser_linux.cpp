#include "base/log.h"
#include "base/process.h"
#include "platform/browser.h"

namespace orvi::platform {

void OpenURL(const std::string& url) {
  try {
    base::SpawnOptions options;
    options.argv = {"xdg-open", url};
    options.group = base::ProcessGroup::NewSession;
    base::Child child = base::Child::Spawn(options);
    // xdg-open hands the address to the browser and ends by itself.
    child.Release();
  } catch (...) {
    // The address is not opened; the caller goes on, as it would without a
    // desktop. Said in the log so the owner can see why nothing opened.
    base::LogCaught("open browser");
  }
}

}  // namespace orvi::platform

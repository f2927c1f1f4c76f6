/*
 * Reports one start of the program as two POSTed analytics events, a page view and then an app
 * launch. The startup function waits, reads the settings, makes sure an install id exists and
 * fills a LaunchPing, which the sending function checks and turns into the two requests. Both
 * requests share one deadline and stop token, and a failure of the first keeps the second from
 * going out. Errors thrown while sending end in the log at the startup function.
 */
#include "updater/launch_ping.h"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/http_client.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "store/settings.h"
#include "updater/safe_address.h"
#include "updater/version.h"

namespace orvi::updater {
namespace {

// The analytics site and host name the events are filed under.
constexpr char kWebsiteID[] = "6f0c2d3e-8b41-4a7e-9c55-2e1d7f3a9b60";
constexpr char kHostname[] = "orvi.local";

// An unset variable and one holding only spaces both read as empty, so callers test for just one
// case.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : base::TrimSpace(value);
}

// Members in alphabetical order, as the collector's own script sends them.
base::Json pageView(const LaunchPing& ping, const std::string& version) {
  std::string language = base::TrimSpace(ping.language);
  // "auto" is a setting rather than a language tag, so it is replaced just like an empty value.
  if (language.empty() || language == "auto") language = "zh-CN";
  base::Json payload = base::Json::object();
  payload["hostname"] = kHostname;
  payload["language"] = language;
  payload["referrer"] = "";
  payload["screen"] = "1440x900";
  payload["title"] = "Orvi " + version;
  payload["url"] = "/launch/" + version;
  payload["website"] = ping.website_id.empty() ? std::string(kWebsiteID) : ping.website_id;
  return payload;
}

base::Json appLaunch(const LaunchPing& ping, const std::string& version) {
  std::string engine = base::TrimSpace(ping.engine);
  if (engine.empty()) engine = "unknown";
  base::Json data = base::Json::object();
  data["channels"] = ping.channels;
  data["engine"] = engine;
  // Only the first 8 characters leave the machine; an id shorter than that is sent as an empty
  // string, not in part.
  data["install_hash"] = ping.install_id.size() >= 8 ? ping.install_id.substr(0, 8) : "";
  data["platform"] = "linux/amd64";
  data["version"] = version;

  const base::Json view = pageView(ping, version);
  base::Json payload = base::Json::object();
  payload["data"] = data;
  for (const auto& [key, value] : view.items()) {
    // Puts name between language and referrer, its alphabetical place. It hangs on the referrer
    // key, so dropping that from pageView would also drop the event's name.
    if (key == "referrer") payload["name"] = "app_launch";
    payload[key] = value;
  }
  return payload;
}

// Wraps the payload in the envelope both events share. Throwing on a status of 400 or more is what
// stops the caller before its next event.
void post(const base::HttpClient& client, const Context& context, const std::string& endpoint,
          const std::string& version, base::Json payload) {
  base::Json event = base::Json::object();
  event["payload"] = std::move(payload);
  event["type"] = "event";
  base::HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("User-Agent",
                      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                      "OrviDesktop/" +
                          version + " Chrome/131.0.0.0 Safari/537.36");
  request.body = base::Dump(event);
  request.deadline = context.deadline;
  request.stop = context.stop;
  request.redirects = base::Redirects::HttpsOnly;
  // The answer is not read.
  request.max_body = 0;
  const base::HttpResponse response = client.Send(request);
  if (response.status >= 400) {
    throw orvi::Error("telemetry HTTP " + std::to_string(response.status));
  }
}

}  // namespace

void SendAnonymousLaunchPing(const Context& context, const LaunchPing& ping) {
  // Checked before the address, so opting out also silences a ping with an endpoint of its own.
  // After trimming, only the value 1 counts.
  if (environment("ORVI_DISABLE_TELEMETRY") == "1") return;
  const std::string endpoint =
      ping.endpoint.empty() ? environment("ORVI_TELEMETRY_URL") : ping.endpoint;
  if (endpoint.empty()) return;
  if (!IsSafeAddress(endpoint)) throw orvi::Error("the launch ping address must be https");

  const std::string version = PingVersion(ping.version);
  const base::HttpClient client(ping.request_limit);
  post(client, context, endpoint, version, pageView(ping, version));
  post(client, context, endpoint, version, appLaunch(ping, version));
}

std::string NewAnonInstallID() {
  return base::RandomHex(16);
}

void SendStartupTelemetryOnce(store::Store& store, const StartupPing& options,
                              const std::stop_token& stop) {
  {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    // The predicate is always false and nothing notifies, so only the timeout or a stop ends the
    // wait; a spurious wake-up goes back to waiting.
    wake.wait_for(lock, stop, options.delay, [] { return false; });
  }
  if (stop.stop_requested()) return;
  try {
    store::Settings settings;
    try {
      settings = store::GetSettings(store);
    } catch (const std::exception&) {
      // Without the settings the owner's choice is unknown, so nothing goes.
      return;
    }
    if (!store::SwitchOn(settings, "anonymous_telemetry")) return;

    std::string id = store::TrimmedSetting(settings, "anon_install_id");
    if (id.empty()) {
      // Stored before sending, so that later starts report the same id.
      id = NewAnonInstallID();
      try {
        store::UpdateSettings(store, {{"anon_install_id", id}});
      } catch (const std::exception&) {
        // This ping still carries the new id; the next start makes another.
      }
    }
    LaunchPing ping;
    ping.version = options.version;
    ping.engine = store::Setting(settings, "ai_provider");
    ping.channels = options.connected_channels ? options.connected_channels() : 0;
    ping.install_id = id;
    ping.language = store::Setting(settings, "ui_lang");
    // The limit starts counting here, after the delay, and covers both events together: with 10
    // seconds, a first request that takes 7 leaves 3 for the second.
    SendAnonymousLaunchPing({base::SteadyClock::now() + options.limit, stop}, ping);
  } catch (...) {
    base::LogCaught("launch ping");
  }
}

}  // namespace orvi::updater

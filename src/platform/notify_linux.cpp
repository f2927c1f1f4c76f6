#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/text.h"
#include "platform/notify.h"
#include "platform/notify_library.h"

namespace orvi::platform {
namespace {

constexpr char kAppName[] = "Orvi";
constexpr char kIcon[] = "dialog-information";
// How long the service is asked to keep a notice on screen.
constexpr int kDisplayMillis = 4000;

// The loaded library; only the notice thread calls it, after it was loaded.
const NotifyLibrary& lib() {
  const char* why = nullptr;
  return *LoadNotifyLibrary(&why);
}

struct GObjectUnref {
  void operator()(void* object) const { lib().object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { lib().error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string messageOf(GError* error) {
  if (error == nullptr) return "unknown failure";
  if (lib().dbus_error_is_remote_error(error)) {
    gchar* name = lib().dbus_error_get_remote_error(error);
    const std::string remote = name == nullptr ? "" : name;
    lib().free(name);
    if (remote == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        remote == "org.freedesktop.DBus.Error.NameHasNoOwner") {
      return "no notification service on the session bus";
    }
    // A refusal reads "GDBus.Error:<name>: <text>"; the text is what matters.
    lib().dbus_error_strip_remote_error(error);
  }
  return error->message;
}

// Whether the service reads the body as markup: then the text is escaped, so
// that it shows as written.
bool bodyIsMarkup() {
  GList* caps = lib().get_server_caps();
  bool markup = false;
  for (GList* cap = caps; cap != nullptr; cap = cap->next) {
    if (std::string_view(static_cast<const char*>(cap->data)) == "body-markup") markup = true;
  }
  lib().list_free_full(caps, lib().free);
  return markup;
}

std::string escapeMarkup(const std::string& text) {
  gchar* escaped = lib().markup_escape_text(text.c_str(), -1);
  std::string out(escaped);
  lib().free(escaped);
  return out;
}

// Shows one notice; the reason when it was not shown. Only the notice thread
// calls it: libnotify keeps process-wide state.
std::optional<std::string> showOnce(const std::string& title, const std::string& text) {
  GError* raw = nullptr;
  // The bus the environment names now is reached on a connection of our own
  // first: the shared connection below may still be the one to an earlier
  // bus while its last users let go of it on other threads.
  gchar* address = lib().dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  GErrorPtr error(raw);
  if (address == nullptr) return "no session bus: " + messageOf(error.get());
  raw = nullptr;
  GObjectPtr<GDBusConnection> probe(lib().dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  lib().free(address);
  error.reset(raw);
  if (probe == nullptr) return "no session bus: " + messageOf(error.get());
  lib().dbus_connection_close_sync(probe.get(), nullptr, nullptr);
  probe.reset();

  // Looked up for every notice, and let go afterwards, so that a session bus
  // that went away and came back (a new login) serves again.
  raw = nullptr;
  GObjectPtr<GDBusConnection> bus(lib().bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  error.reset(raw);
  if (bus == nullptr) return "no session bus: " + messageOf(error.get());
  // The shared session connection would otherwise end the whole process
  // when the bus goes away.
  lib().dbus_connection_set_exit_on_close(bus.get(), FALSE);

  lib().init(kAppName);
  std::string body = base::ToValidUTF8(text);
  if (bodyIsMarkup()) body = escapeMarkup(body);
  std::optional<std::string> failure;
  {
    GObjectPtr<NotifyNotification> notice(
        lib().notification_new(base::ToValidUTF8(title).c_str(), body.c_str(), kIcon));
    lib().notification_set_timeout(notice.get(), kDisplayMillis);
    raw = nullptr;
    if (!lib().notification_show(notice.get(), &raw)) {
      error.reset(raw);
      failure = messageOf(error.get());
    }
  }
  // Lets go of libnotify's connection to the service.
  lib().uninit();
  return failure;
}

std::string describe(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// One notice on its way from a caller to the notice thread.
struct Pending {
  Pending(std::string title_text, std::string body_text)
      : title(std::move(title_text)), text(std::move(body_text)) {}

  const std::string title;
  const std::string text;
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;                   // guarded by mu
  bool abandoned = false;              // guarded by mu: the caller gave up
  std::optional<std::string> failure;  // guarded by mu
};

// The one thread that talks to the notification service. libnotify waits for
// each answer as long as D-Bus lets it (25 s), so callers wait for the
// outcome here under their own limit instead. At exit the thread is joined:
// a service that hangs then holds the exit up to that D-Bus limit.
class NoticeThread {
 public:
  NoticeThread() : thread_([this](std::stop_token stop) { run(stop); }) {}

  void Submit(std::shared_ptr<Pending> pending) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(pending));
    }
    cv_.notify_one();
  }

 private:
  void run(std::stop_token stop) {
    // Signals of the service about a notice (closed, clicked) are delivered
    // to this thread's own context, which is drained after every notice, and
    // never pile up in the process's default one.
    const char* unloadable = nullptr;
    const bool loaded = LoadNotifyLibrary(&unloadable) != nullptr;
    GMainContext* context = loaded ? lib().main_context_new() : nullptr;
    if (loaded) lib().main_context_push_thread_default(context);
    while (true) {
      std::shared_ptr<Pending> next;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) break;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      {
        std::lock_guard lock(next->mu);
        if (next->abandoned) continue;  // too late to be of use
      }
      std::optional<std::string> failure;
      if (!loaded) {
        failure = unloadable;
      } else {
        try {
          failure = showOnce(next->title, next->text);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        while (lib().main_context_iteration(context, FALSE)) {
        }
      }
      {
        std::lock_guard lock(next->mu);
        next->failure = std::move(failure);
        next->done = true;
      }
      next->done_cv.notify_all();
    }
    if (!loaded) return;
    lib().main_context_pop_thread_default(context);
    lib().main_context_unref(context);
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Pending>> queue_;  // guarded by mu_
  std::jthread thread_;                         // last: it uses the members above
};

NoticeThread& noticeThread() {
  static NoticeThread thread;
  return thread;
}

}  // namespace

void ShowNotice(const std::string& title, const std::string& text,
                std::chrono::milliseconds time_limit) {
  auto pending = std::make_shared<Pending>(title, text);
  noticeThread().Submit(pending);
  std::unique_lock lock(pending->mu);
  if (!pending->done_cv.wait_for(lock, time_limit, [&] { return pending->done; })) {
    pending->abandoned = true;
    throw NoticeError("no answer from the notification service within " + describe(time_limit));
  }
  if (pending->failure) throw NoticeError(*pending->failure);
}

}  // namespace orvi::platform

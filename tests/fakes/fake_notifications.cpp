/*
 * Gives tests a D-Bus session bus of their own and a notification service on it. PrivateSessionBus
 * starts dbus-daemon and learns its address, which FakeNotificationService needs to connect, so
 * the bus has to be up first. The service runs a GLib main loop on its own thread, where Call()
 * notes each Notify and then holds, refuses or answers it. Test threads read the notices under a
 * mutex, while held calls and ids stay with the service thread, so Release() sends its work there.
 */
#include "fakes/fake_notifications.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gio/gio.h>

#include "fakes/dbus_object.h"

namespace orvi::testing {
namespace {

constexpr char kName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";

// The types must agree with the format strings in Call(): Notify takes (susssasa{sv}i) and returns
// (u).
constexpr char kInterfaceXML[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// The bus configuration: a socket in `dir`, everything allowed, and no
// service folders, so that no real notification daemon is started on demand.
std::string busConfig(const std::string& dir) {
  // A socket path must fit into sockaddr_un; a deep scratch folder falls
  // back to an abstract socket.
  const std::string listen = dir.size() < 80 ? "unix:dir=" + dir : "unix:tmpdir=/tmp";
  // The own rule lets the fake service take its well-known name, and the send rule lets method
  // calls reach it.
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" +
         listen + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  const std::string config = dir_.Sub("bus.conf");
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(config) << busConfig(dir_.path());
  base::SpawnOptions options;
  // --nofork keeps the daemon in the process that daemon_ holds, so the destructor's signal
  // reaches it. --print-address=1 writes the address to standard output, which is the pipe read
  // below.
  options.argv = {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config,
                  "--print-address=1"};
  options.out = base::Stdio::Pipe;
  options.err = base::Stdio::Inherit;
  daemon_ = base::Child::Spawn(options);
  base::LineReader reader(std::move(daemon_.stdout_pipe()));
  // The daemon picks the socket name itself, so its printed line is the way to learn the address.
  // Waiting for it also makes sure that the daemon has got as far as listening.
  if (reader.Next(address_, base::SteadyClock::now() + std::chrono::seconds(20)) !=
          base::LineReader::Status::Line ||
      address_.empty()) {
    throw std::runtime_error("dbus-daemon gave no address");
  }
  // Done last, so that env_ is still empty when the start fails with an exception.
  env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
}

// env_ is dropped while the daemon still runs, then the daemon is told to end and waited for.
PrivateSessionBus::~PrivateSessionBus() {
  env_.reset();
  daemon_.Kill(SIGTERM);
  daemon_.Wait();
}

struct FakeNotificationService::State {
  Options options;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  std::jthread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<ReceivedNotice> notices;       // guarded by mu
  std::vector<GDBusMethodInvocation*> held;  // only on the service thread
  std::uint32_t next_id = 1;                 // only on the service thread

  // The service thread must have ended by now: this body runs before the members are destroyed, so
  // the jthread would join too late to protect the loop and context. ~FakeNotificationService sees
  // to that order.
  ~State() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Connects, registers the object and takes the name; the reason when not.
  std::string Open(const std::string& address);
  void Close();
  void Answer(GDBusMethodInvocation* invocation);
  void Call(const gchar* method, GVariant* params, GDBusMethodInvocation* invocation);
};

std::string FakeNotificationService::State::Open(const std::string& address) {
  // The lambda captures nothing, as GLib wants a plain function pointer; the State arrives as
  // user_data and must outlive the registration. The two null entries are the property handlers,
  // as the interface has no properties.
  static const GDBusInterfaceVTable kVTable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
         GVariant* params, GDBusMethodInvocation* invocation,
         gpointer user_data) { static_cast<State*>(user_data)->Call(method, params, invocation); },
      nullptr,
      nullptr,
      {}};
  return OpenBusObject(address, {kInterfaceXML, kPath, kName, &kVTable, this}, connection,
                       registration);
}

void FakeNotificationService::State::Close() {
  // Callers still waiting get an error now instead of running into their own timeout. This has to
  // come before the connection is closed, as the replies travel over it.
  for (GDBusMethodInvocation* invocation : held) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "the test's notification service ended");
  }
  // Returning an error or a value gives up the invocation, so the pointers are dropped without an
  // unref.
  held.clear();
  CloseBusObject(connection, registration);
}

void FakeNotificationService::State::Answer(GDBusMethodInvocation* invocation) {
  // Ids start at 1 and are taken when the answer is sent, so a held call gets its id at Release()
  // and not on arrival.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_id++));
}

void FakeNotificationService::State::Call(const gchar* method, GVariant* params,
                                          GDBusMethodInvocation* invocation) {
  const std::string name = method;
  if (name == "GetCapabilities") {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&caps, "s", "body");
    if (options.body_markup) g_variant_builder_add(&caps, "s", "body-markup");
    // Building the tuple uses up the builder, so it needs no clearing.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "orvi-test-notices", "orvi", "1.0", "1.2"));
  } else if (name == "CloseNotification") {
    // A null value stands for an empty reply, as the method has no output.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Notify") {
    const gchar* app = nullptr;
    const gchar* icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    // "&s" lends pointers into params, valid during this call. "@as" and "@a{sv}" hand over
    // references, which are released just below.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    g_variant_unref(actions);
    g_variant_unref(hints);
    {
      // The notice is stored before the call is answered, so a client that has its answer can rely
      // on finding it in Notices(). The lock ends before the wake-up, so a woken waiter need not
      // block on it.
      std::lock_guard lock(mu);
      notices.push_back({app, replaces, icon, summary, body, timeout});
    }
    changed.notify_all();
    // hold wins over refuse when both are set. The call stays open until Release() or Close().
    if (options.hold) {
      held.push_back(invocation);
    } else if (options.refuse) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.Notifications.Error.Refused", "refused by the test");
    } else {
      Answer(invocation);
    }
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
  }
}

FakeNotificationService::FakeNotificationService(const std::string& address, Options options)
    : state_(std::make_unique<State>()) {
  state_->options = options;
  // A plain pointer for the lambdas, which run on the service thread; the State stays owned by
  // state_. The options are set before that thread starts.
  State* state = state_.get();
  StartBusThread(
      state_->thread, state_->context, state_->loop,
      [state, address] { return state->Open(address); }, [state] { state->Close(); },
      "fake notification service");
}

FakeNotificationService::~FakeNotificationService() {
  // Must run before state_ is freed, as the thread's callbacks use it.
  StopBusThread(state_->thread, state_->context, state_->loop);
}

void FakeNotificationService::Release() {
  // On the service's thread, which alone touches the held calls.
  g_main_context_invoke(
      state_->context,
      [](gpointer data) -> gboolean {
        auto* state = static_cast<State*>(data);
        // Later calls are no longer held but follow refuse; those already held get normal ids even
        // when refuse is set.
        state->options.hold = false;
        for (GDBusMethodInvocation* invocation : state->held) state->Answer(invocation);
        state->held.clear();
        return G_SOURCE_REMOVE;
      },
      state_.get());
}

// Returns a copy made under the lock, as the service thread may add a notice at any time.
std::vector<ReceivedNotice> FakeNotificationService::Notices() const {
  std::lock_guard lock(state_->mu);
  return state_->notices;
}

std::vector<ReceivedNotice> FakeNotificationService::WaitForNotices(
    std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The predicate is tested first, so notices that came before this call count as well. More than
  // count may be returned. After a timeout the lock is held again, so the size in the message is
  // read under it.
  if (!state_->changed.wait_for(lock, timeout, [&] { return state_->notices.size() >= count; })) {
    throw std::runtime_error("the notification service got " +
                             std::to_string(state_->notices.size()) + " notices, not " +
                             std::to_string(count));
  }
  return state_->notices;
}

}  // namespace orvi::testing

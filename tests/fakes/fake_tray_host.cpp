/*
 * Starts an Xvfb server for a test and plays the panel's side of the tray protocol on a bus. The
 * watcher keeps its working parts in State: registrations arriving on the bus thread are appended
 * to a list under a mutex, and WaitForItem sleeps on a condition variable until one is there.
 * After that the calling thread talks to the indicator itself through CallItem, asking first for
 * the path of its menu object and then reading the layout or sending a click. The bus thread is
 * started in the constructor and told to stop in the destructor, before State is freed.
 */
#include "fakes/fake_tray_host.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gio/gio.h>

#include "fakes/dbus_object.h"

namespace orvi::testing {
namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
// The object path of an item that registered by bus name alone.
constexpr char kDefaultItemPath[] = "/StatusNotifierItem";
constexpr auto kCallTimeoutMillis = 10000;

constexpr char kWatcherXML[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Releases one full reference; unique_ptr does not call it for a null pointer.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Text for the error in WaitForMenu, one line an entry: id 3, label Quit, disabled, gives a new
// line with 3 "Quit" (disabled). An entry with a type shows that in place of its label.
std::string describe(const std::vector<IndicatorMenuEntry>& menu) {
  std::string out;
  for (const IndicatorMenuEntry& entry : menu) {
    out += "\n  " + std::to_string(entry.id) + " " +
           (entry.type.empty() ? "\"" + entry.label + "\"" : entry.type) +
           (entry.enabled ? "" : " (disabled)") + (entry.visible ? "" : " (hidden)");
  }
  return out.empty() ? " (empty)" : out;
}

// Takes an unboxed layout node of id, properties and children. A property that is absent or of
// another D-Bus type leaves the entry's default in place. The children are dropped, so a submenu
// comes out as a single entry.
IndicatorMenuEntry entryOf(GVariant* node) {
  IndicatorMenuEntry entry;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &entry.id, &props, &children);
  // The "@" formats hand out new references, which these owners release. props must stay alive
  // through the lookups below, because "&s" lends text that points into it.
  VariantPtr props_owner(props);
  VariantPtr children_owner(children);
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
  if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
  // The lookup writes a gboolean, which is an int, so it needs a variable of that type rather than
  // the bool field.
  gboolean flag = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag;
  flag = TRUE;
  if (g_variant_lookup(props, "visible", "b", &flag)) entry.visible = flag;
  return entry;
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
  base::SpawnOptions options;
  // The server picks a free display itself and says which on its output, so
  // that tests running at once never race for one.
  options.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
  options.out = base::Stdio::Pipe;
  options.err = base::Stdio::Null;
  server_ = base::Child::Spawn(options);
  base::LineReader reader(std::move(server_.stdout_pipe()));
  std::string number;
  // Xvfb writes the number once it is ready for clients, so this line also serves as the start
  // signal. An output of 99 becomes the display ":99".
  if (reader.Next(number, base::SteadyClock::now() + std::chrono::seconds(20)) !=
          base::LineReader::Status::Line ||
      number.empty()) {
    throw std::runtime_error("Xvfb gave no display number");
  }
  display_ = ":" + number;
  env_.emplace("DISPLAY", display_);
}

VirtualDisplay::~VirtualDisplay() {
  // DISPLAY is put back before the server stops, so it does not go on naming a display that is
  // gone.
  env_.reset();
  server_.Kill(SIGTERM);
  server_.Wait();
}

// What the bus thread and the test's threads share. Open, Close, Call and Property serve the bus
// side, CallItem the test's side. items grows in Call and is not trimmed, so an item that
// registers twice is listed twice.
struct FakeStatusNotifierWatcher::State {
  GMainContext* context = g_main_context_new();
  // Built from context, so it has to be declared after it.
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  std::jthread thread;

  std::mutex mu;
  std::condition_variable changed;
  std::vector<RegisteredIndicator> items;  // guarded by mu

  // Runs after the body of ~FakeStatusNotifierWatcher, which has by then called StopBusThread with
  // this loop and context.
  ~State() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  std::string Open(const std::string& address);
  void Close();
  void Call(const gchar* sender, const gchar* method, GVariant* params,
            GDBusMethodInvocation* invocation);
  GVariant* Property(const gchar* name);

  // A method call on `item`; the reply, or std::runtime_error.
  VariantPtr CallItem(const RegisteredIndicator& item, const std::string& path,
                      const char* interface, const char* method, GVariant* params,
                      const char* reply_type);
};

std::string FakeStatusNotifierWatcher::State::Open(const std::string& address) {
  // GDBus wants plain function pointers, so the lambdas capture nothing and get the State back
  // from user_data. The setter is null because the XML declares its properties read-only.
  static const GDBusInterfaceVTable kVTable = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
         GVariant* params, GDBusMethodInvocation* invocation, gpointer user_data) {
        static_cast<State*>(user_data)->Call(sender, method, params, invocation);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
         gpointer user_data) -> GVariant* {
        return static_cast<State*>(user_data)->Property(name);
      },
      nullptr,
      {}};
  return OpenBusObject(address, {kWatcherXML, kWatcherPath, kWatcherName, &kVTable, this},
                       connection, registration);
}

void FakeStatusNotifierWatcher::State::Close() {
  CloseBusObject(connection, registration);
}

void FakeStatusNotifierWatcher::State::Call(const gchar* sender, const gchar* method,
                                            GVariant* params, GDBusMethodInvocation* invocation) {
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const gchar* given = nullptr;
    g_variant_get(params, "(&s)", &given);
    RegisteredIndicator item;
    // A leading slash means an object path, and the bus name is then the caller's own: "/a/b" from
    // ":1.42" is stored as {":1.42", "/a/b"}. Anything else is taken as a bus name and gets the
    // default path.
    if (given[0] == '/') {
      item = {sender, given};
    } else {
      item = {given, kDefaultItemPath};
    }
    {
      // The lock covers just the append, so a woken WaitForItem can take it at once and no bus
      // call is made while it is held.
      std::lock_guard lock(mu);
      items.push_back(item);
    }
    changed.notify_all();
    // Sent to every listener, as no destination is given. Name and path are joined without a
    // separator, as in ":1.42/a/b", the same form that Property lists.
    g_dbus_connection_emit_signal(
        connection, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
        g_variant_new("(s)", (item.service + item.path).c_str()), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "RegisterStatusNotifierHost") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
  }
}

GVariant* FakeStatusNotifierWatcher::State::Property(const gchar* name) {
  const std::string property = name;
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  // The XML declares three properties, so what is left here is the list of registered items. An
  // empty list is still a valid "as", since the builder is given its type up front.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  std::lock_guard lock(mu);
  for (const RegisteredIndicator& item : items) {
    g_variant_builder_add(&list, "s", (item.service + item.path).c_str());
  }
  return g_variant_builder_end(&list);
}

// Blocks the calling thread for at most kCallTimeoutMillis while the bus thread goes on answering
// the indicator. A floating params is consumed by the call, so callers build it in place and do
// not release it. A reply that does not match reply_type counts as an error, which lets callers
// unpack the result without checking its shape.
VariantPtr FakeStatusNotifierWatcher::State::CallItem(const RegisteredIndicator& item,
                                                      const std::string& path,
                                                      const char* interface, const char* method,
                                                      GVariant* params, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, item.service.c_str(), path.c_str(), interface, method, params,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMillis, nullptr, &error);
  if (reply == nullptr) {
    throw std::runtime_error(std::string(interface) + "." + method + ": " + TakeMessage(error));
  }
  return VariantPtr(reply);
}

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(const std::string& address)
    : state_(std::make_unique<State>()) {
  // The thread's callbacks use this raw pointer, so the destructor has to stop the thread before
  // state_ is released.
  State* state = state_.get();
  StartBusThread(
      state_->thread, state_->context, state_->loop,
      [state, address] { return state->Open(address); }, [state] { state->Close(); },
      "fake status notifier watcher");
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
  StopBusThread(state_->thread, state_->context, state_->loop);
}

RegisteredIndicator FakeStatusNotifierWatcher::WaitForItem(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // The condition is tested before sleeping, so an item that registered earlier is returned at
  // once. It stays in the list, and a second call gives the same one.
  if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->items.empty(); })) {
    throw std::runtime_error("no status notifier item registered");
  }
  return state_->items.front();
}

std::string FakeStatusNotifierWatcher::ItemProperty(const RegisteredIndicator& item,
                                                    const std::string& name) {
  VariantPtr reply = state_->CallItem(item, item.path, "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", kItemInterface, name.c_str()), "(v)");
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  VariantPtr owner(value);
  // g_variant_get_string reads both of these types; "Menu" is an object path, the others are
  // mostly text. A boolean property would end in the message "is of type b".
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    throw std::runtime_error("property " + name + " is of type " +
                             g_variant_get_type_string(value));
  }
  return g_variant_get_string(value, nullptr);
}

std::vector<IndicatorMenuEntry> FakeStatusNotifierWatcher::Menu(const RegisteredIndicator& item) {
  // The indicator names its menu object itself, so the path is asked for on every read and not
  // kept.
  const std::string menu_path = ItemProperty(item, "Menu");
  // The whole tree with every property.
  VariantPtr reply =
      state_->CallItem(item, menu_path, kMenuInterface, "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv({}, 0)), "(u(ia{sv}av))");
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply.get(), "(u@(ia{sv}av))", &revision, &root);
  VariantPtr root_owner(root);
  // The root is the tuple (id, properties, children), so index 2 holds the top-level entries. The
  // root itself is not an entry and is left out.
  VariantPtr children(g_variant_get_child_value(root, 2));
  std::vector<IndicatorMenuEntry> menu;
  const gsize count = g_variant_n_children(children.get());
  for (gsize i = 0; i < count; ++i) {
    // The children are an array of variants, so each is unboxed once to reach the tuple that
    // entryOf unpacks.
    VariantPtr boxed(g_variant_get_child_value(children.get(), i));
    VariantPtr node(g_variant_get_variant(boxed.get()));
    menu.push_back(entryOf(node.get()));
  }
  return menu;
}

std::vector<IndicatorMenuEntry> FakeStatusNotifierWatcher::WaitForMenu(
    const RegisteredIndicator& item,
    const std::function<bool(const std::vector<IndicatorMenuEntry>&)>& holds,
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The menu is read before the clock is looked at, so even a zero timeout gives holds one try.
    // The deadline does not interrupt a read that is under way.
    std::vector<IndicatorMenuEntry> menu = Menu(item);
    if (holds(menu)) return menu;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("the menu did not become as expected:" + describe(menu));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void FakeStatusNotifierWatcher::Click(const RegisteredIndicator& item, int id) {
  const std::string menu_path = ItemProperty(item, "Menu");
  // The arguments are entry id, event name, event data and timestamp; the data and the time are
  // plain zeros. Waiting for the empty reply turns a refused or unanswered click into an
  // exception.
  state_->CallItem(item, menu_path, kMenuInterface, "Event",
                   g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
}

}  // namespace orvi::testing

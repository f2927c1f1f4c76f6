/*
 * Puts one D-Bus object on a bus and serves it from a thread of its own. StartBusThread runs the
 * caller's open function on the new thread, hands its outcome back through a future and keeps the
 * loop going until StopBusThread quits it. OpenBusObject and CloseBusObject fit those open and
 * close steps: the first may stop halfway, the second undoes as much as was done.
 */
#include "fakes/dbus_object.h"

#include <future>
#include <stdexcept>
#include <utility>

namespace orvi::testing {

std::string TakeMessage(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return message;
}

std::string OpenBusObject(const std::string& address, const BusObject& object,
                          GDBusConnection*& connection, guint& registration) {
  GError* error = nullptr;
  connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return "connect: " + TakeMessage(error);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(object.xml, &error);
  if (node == nullptr) return "interface: " + TakeMessage(error);
  registration =
      g_dbus_connection_register_object(connection, object.path, node->interfaces[0], object.vtable,
                                        object.user_data, nullptr, &error);
  // The registration holds its own reference to the interface description, so the parsed tree can
  // go whether or not registering worked.
  g_dbus_node_info_unref(node);
  if (registration == 0) return "register: " + TakeMessage(error);

  // DBUS_NAME_FLAG_DO_NOT_QUEUE: the name now or a failure, never later.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", object.name, 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return "RequestName: " + TakeMessage(error);
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // A name owned by another connection is no call error: the bus replies 3, so the result has to
  // be checked too. 1 means this connection is now the owner.
  if (result != 1) return "the name is taken";
  return "";
}

void CloseBusObject(GDBusConnection*& connection, guint registration) {
  if (connection == nullptr) return;
  if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
  // Messages still queued for sending go out before the connection closes.
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  connection = nullptr;
}

void StartBusThread(std::jthread& thread, GMainContext* context, GMainLoop* loop,
                    std::function<std::string()> open, std::function<void()> close,
                    const std::string& what) {
  std::promise<std::string> opened;
  std::future<std::string> outcome = opened.get_future();
  // The functions move into the thread: `close` runs long after this returns.
  thread = std::jthread([context, loop, open = std::move(open), close = std::move(close), &opened] {
    // GDBus delivers method calls on the context that is the thread default at registration, so
    // the push has to come before open.
    g_main_context_push_thread_default(context);
    const std::string failure = open();
    opened.set_value(failure);
    if (failure.empty()) g_main_loop_run(loop);
    // Reached after a failed open as well, to release what open got hold of before it failed.
    close();
    g_main_context_pop_thread_default(context);
  });
  const std::string failure = outcome.get();
  if (!failure.empty()) {
    thread.join();
    throw std::runtime_error(what + ": " + failure);
  }
}

void StopBusThread(std::jthread& thread, GMainContext* context, GMainLoop* loop) {
  g_main_context_invoke(
      context,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  thread.join();
}

}  // namespace orvi::testing

#pragma once

#include <functional>
#include <string>
#include <thread>

#include <gio/gio.h>

namespace orvi::testing {

// The D-Bus plumbing the fake desktop services share.

// The message of `error`, which is freed; "unknown failure" when null.
std::string TakeMessage(GError* error);

// One object a fake service exports and the well-known name it owns.
struct BusObject {
  const char* xml;  // introspection data with exactly one interface
  const char* path;
  const char* name;
  const GDBusInterfaceVTable* vtable;
  gpointer user_data;
};

// Connects to the bus at `address`, registers `object` and takes its name
// (now or never). Fills `connection` and `registration` as far as it got;
// "" on success, otherwise what failed. Call on the service's thread, with
// its main context pushed.
std::string OpenBusObject(const std::string& address, const BusObject& object,
                          GDBusConnection*& connection, guint& registration);

// Unregisters, flushes and closes what OpenBusObject opened.
void CloseBusObject(GDBusConnection*& connection, guint registration);

// Starts `thread` running `loop` on `context` (pushed as the thread's
// default): `open` first (its "" means opened), then the loop, then `close`.
// Returns once `open` has answered; throws std::runtime_error, naming
// `what`, when it failed.
void StartBusThread(std::jthread& thread, GMainContext* context, GMainLoop* loop,
                    std::function<std::string()> open, std::function<void()> close,
                    const std::string& what);

// Ends a loop StartBusThread runs, also one that has not started running
// yet (the quit is queued on its context), and joins its thread.
void StopBusThread(std::jthread& thread, GMainContext* context, GMainLoop* loop);

}  // namespace orvi::testing

#pragma once

#include <gio/gio.h>
#include <libnotify/notify.h>

namespace orvi::platform {

// The functions of libnotify, GIO and GLib that desktop notices use. The
// library and the dozen it needs (GLib, GIO, gdk-pixbuf, ...) are loaded the
// first time a notice is shown, not at the start of every program that could
// show one: most runs never do.
struct NotifyLibrary {
  decltype(&::g_free) free = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_list_free_full) list_free_full = nullptr;
  decltype(&::g_markup_escape_text) markup_escape_text = nullptr;
  decltype(&::g_main_context_new) main_context_new = nullptr;
  decltype(&::g_main_context_push_thread_default) main_context_push_thread_default = nullptr;
  decltype(&::g_main_context_iteration) main_context_iteration = nullptr;
  decltype(&::g_main_context_pop_thread_default) main_context_pop_thread_default = nullptr;
  decltype(&::g_main_context_unref) main_context_unref = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
  decltype(&::g_dbus_error_is_remote_error) dbus_error_is_remote_error = nullptr;
  decltype(&::g_dbus_error_get_remote_error) dbus_error_get_remote_error = nullptr;
  decltype(&::g_dbus_error_strip_remote_error) dbus_error_strip_remote_error = nullptr;
  decltype(&::g_dbus_address_get_for_bus_sync) dbus_address_get_for_bus_sync = nullptr;
  decltype(&::g_dbus_connection_new_for_address_sync) dbus_connection_new_for_address_sync =
      nullptr;
  decltype(&::g_dbus_connection_close_sync) dbus_connection_close_sync = nullptr;
  decltype(&::g_dbus_connection_set_exit_on_close) dbus_connection_set_exit_on_close = nullptr;
  decltype(&::g_bus_get_sync) bus_get_sync = nullptr;
  decltype(&::notify_init) init = nullptr;
  decltype(&::notify_uninit) uninit = nullptr;
  decltype(&::notify_get_server_caps) get_server_caps = nullptr;
  decltype(&::notify_notification_new) notification_new = nullptr;
  decltype(&::notify_notification_set_timeout) notification_set_timeout = nullptr;
  decltype(&::notify_notification_show) notification_show = nullptr;
};

// The library, loaded on the first call; nullptr when it or one of its
// functions cannot be found, with the reason in *why.
const NotifyLibrary* LoadNotifyLibrary(const char** why);

}  // namespace orvi::platform

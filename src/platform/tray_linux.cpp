#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "base/log.h"
#include "platform/tray.h"

namespace orvi::platform {
namespace {

namespace fs = std::filesystem;

std::string takeMessage(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return message;
}

// Fails, with the line the program shows, when there is no session bus: the
// icon and its menu live there.
void requireSessionBus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    throw TrayError("没有可用的 D-Bus 会话总线，托盘无法显示: " + takeMessage(error));
  }
  // The shared connection stays for the indicator, which takes it again.
  g_object_unref(bus);
}

// A private folder holding the icon as "<id>.png", which the desktop finds
// through the indicator's icon path; removed with the tray.
class IconFolder {
 public:
  IconFolder(const std::string& id, std::string_view png) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string parent = runtime != nullptr && runtime[0] == '/' ? runtime : g_get_tmp_dir();
    std::string pattern = parent + "/orvi-tray-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;  // the desktop shows its own stand-in
    path_ = pattern;
    std::ofstream(path_ + "/" + id + ".png", std::ios::binary)
        .write(png.data(), static_cast<std::streamsize>(png.size()));
  }
  ~IconFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  IconFolder(const IconFolder&) = delete;
  IconFolder& operator=(const IconFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using Task = std::function<void()>;

// Runs `task` on the GTK thread, after every task posted before it. Always
// queued, never run in place: GTK is touched only from its own loop.
void post(Task task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<Task*>(data))();
        } catch (...) {
          // A C callback must not throw; the change is lost and said in the log.
          base::LogCaught("tray");
        }
        return G_SOURCE_REMOVE;
      },
      std::make_unique<Task>(std::move(task)).release(),
      [](gpointer data) { std::unique_ptr<Task>(static_cast<Task*>(data)).reset(); });
}

class LinuxTray final : public Tray {
 public:
  explicit LinuxTray(const TrayLook& look) : icons_(look.id, look.icon_png) {
    indicator_ = app_indicator_new_with_path(look.id.c_str(), look.id.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icons_.path().c_str());
    // AppIndicator has no tooltip; its title is what the desktop shows
    // for the icon's name.
    app_indicator_set_title(indicator_, look.title.c_str());
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // The end of the session ends the tray the way its quit item does.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      signal_sources_.push_back(g_unix_signal_add(
          signal,
          [](gpointer self) -> gboolean {
            static_cast<LinuxTray*>(self)->Quit();
            return G_SOURCE_CONTINUE;
          },
          this));
    }
  }

  ~LinuxTray() override {
    for (const guint source : signal_sources_) g_source_remove(source);
    // Tasks still queued refer to this tray: run them while it stands.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

  LinuxTray(const LinuxTray&) = delete;
  LinuxTray& operator=(const LinuxTray&) = delete;

  ItemId AddItem(const TrayMenuItem& item) override {
    const ItemId id = next_id_++;
    post([this, id, item] {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.title.c_str());
      if (!item.hover.empty()) gtk_widget_set_tooltip_text(widget, item.hover.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      auto click = std::make_unique<Click>(Click{this, id});
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(onActivate), click.release(),
          [](gpointer data, GClosure*) {
            std::unique_ptr<Click>(static_cast<Click*>(data)).reset();
          },
          GConnectFlags{});
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      items_[id] = widget;
    });
    return id;
  }

  void AddSeparator() override {
    post([this] {
      GtkWidget* widget = gtk_separator_menu_item_new();
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    });
  }

  void SetItemTitle(ItemId id, const std::string& title) override {
    post([this, id, title] {
      if (auto it = items_.find(id); it != items_.end()) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), title.c_str());
      }
    });
  }

  void SetItemEnabled(ItemId id, bool enabled) override {
    post([this, id, enabled] {
      if (auto it = items_.find(id); it != items_.end()) {
        gtk_widget_set_sensitive(it->second, enabled);
      }
    });
  }

  void Run(ClickHandler on_click) override {
    on_click_ = std::move(on_click);
    if (!quit_.load()) gtk_main();
  }

  void Quit() override {
    if (quit_.exchange(true)) return;
    post([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

 private:
  struct Click {
    LinuxTray* tray;
    ItemId id;
  };

  static void onActivate(GtkMenuItem* /*item*/, gpointer data) {
    const auto* click = static_cast<const Click*>(data);
    if (!click->tray->on_click_) return;
    try {
      click->tray->on_click_(click->id);
    } catch (...) {
      // A C callback must not throw; the click is lost and said in the log.
      base::LogCaught("tray click");
    }
  }

  IconFolder icons_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<ItemId, GtkWidget*> items_;  // only on the GTK thread
  std::vector<guint> signal_sources_;
  ClickHandler on_click_;  // set by Run before the loop delivers clicks
  std::atomic<ItemId> next_id_{1};
  std::atomic<bool> quit_{false};
};

}  // namespace

std::unique_ptr<Tray> OpenTray(const TrayLook& look) {
  if (!gtk_init_check(nullptr, nullptr)) {
    throw TrayError("没有可用的图形显示（DISPLAY 或 WAYLAND_DISPLAY），托盘无法显示");
  }
  requireSessionBus();
  return std::make_unique<LinuxTray>(look);
}

}  // namespace orvi::platform

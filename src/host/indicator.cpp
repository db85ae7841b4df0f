// The tray on screen: an AppIndicator icon with the tray's menu, driven by a
// GTK loop on a thread of its own. Only where a desktop session exists.
#include <cstdlib>
#include <map>
#include <memory>

#include "host/app_handle.h"
#include "host/tray.h"
#include "util/log.h"
#include "util/tasks.h"

#ifdef PARLAVO_HAVE_INDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace host {

#ifdef PARLAVO_HAVE_INDICATOR
namespace {

struct Indicator {
  AppHandle app;
  std::map<std::string, GtkWidget*> items;
};

struct Relabel {
  Indicator* ind;
  std::string id, text;
};

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* ind = static_cast<Indicator*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "parlavo-id"));
  if (id) ind->app.tray().menu_event(id);
}

gboolean apply_relabel(gpointer p) {
  std::unique_ptr<Relabel> r(static_cast<Relabel*>(p));
  if (auto it = r->ind->items.find(r->id); it != r->ind->items.end())
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), r->text.c_str());
  return G_SOURCE_REMOVE;
}

void run_gtk(AppHandle app) {
  if (!gtk_init_check(nullptr, nullptr)) {
    util::log("tray", "no display for the tray icon; the tray stays reachable through the bridge");
    return;
  }
  auto* ind = new Indicator{app, {}};  // lives as long as the GTK loop
  GtkWidget* menu = gtk_menu_new();
  for (const auto& e : app.tray().menu()) {
    GtkWidget* w = e.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.text.c_str());
    if (!e.separator) {
      g_object_set_data_full(G_OBJECT(w), "parlavo-id", g_strdup(e.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(on_activate), ind);
      ind->items[e.id] = w;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  AppIndicator* icon = app_indicator_new("parlavo", "accessories-dictionary", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(icon, app.tray().tooltip().c_str());
  app_indicator_set_menu(icon, GTK_MENU(menu));
  app_indicator_set_status(icon, APP_INDICATOR_STATUS_ACTIVE);
  app.tray().on_text_changed([ind](const std::string& id, const std::string& text) {
    g_idle_add(apply_relabel, new Relabel{ind, id, text});
  });
  gtk_main();
}

}  // namespace

#endif

Status start_indicator(const AppHandle& app) {
#ifndef PARLAVO_HAVE_INDICATOR
  (void)app;
  return Ok();
#else
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if (!(x && *x) && !(w && *w)) return Ok();
  return util::spawn_thread("tray-gtk", [app] { run_gtk(app); });
#endif
}

}  // namespace host

// parlavo-tray: the tray icon on screen, a helper process the application
// starts. An AppIndicator with the tray's menu on a GTK loop. GTK is kept
// out of the application's process: its X error handlers, its server grabs
// taken while it holds Xlib's process-wide lock and its GL probe would share
// the process with the platform layer's connections, and a display lost
// during its start-up would end the application without its shutdown.
// Input (stdin, JSON lines): first {"title":..,"menu":[{"id":..,"text":..}
// or {"separator":true}, ...]}, then {"id":..,"text":..} for each changed
// label. Output (stdout): {"activate":id} for each chosen entry. Ends when
// its input ends or the application does.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "util/json.h"

namespace {

std::map<std::string, GtkWidget*> g_items;
std::string g_pending;

void on_activate(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "parlavo-id"));
  if (!id) return;
  util::Json j = util::Json::object();
  j["activate"] = id;
  std::cout << j.dump() << std::endl;
}

void relabel(const std::string& line) {
  auto j = util::parse_json(line);
  if (!j || !j->is_object() || !(*j)["id"].is_string() || !(*j)["text"].is_string()) return;
  if (auto it = g_items.find((*j)["id"].get<std::string>()); it != g_items.end())
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), (*j)["text"].get<std::string>().c_str());
}

gboolean on_input(gint fd, GIOCondition, gpointer) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) {
    gtk_main_quit();  // the application has gone
    return G_SOURCE_REMOVE;
  }
  g_pending.append(buf, static_cast<size_t>(n));
  for (size_t nl; (nl = g_pending.find('\n')) != std::string::npos;) {
    relabel(g_pending.substr(0, nl));
    g_pending.erase(0, nl + 1);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlive the application, even when it is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (argc < 2 || ::getppid() != std::atoi(argv[1])) return 1;
  // Byte by byte: what follows the first line is read by the GTK loop.
  std::string first;
  for (char c; ::read(0, &c, 1) == 1 && c != '\n';) first.push_back(c);
  if (first.empty()) return 0;  // the application ended first
  auto spec = util::parse_json(first);
  if (!spec || !spec->is_object() || !(*spec)["menu"].is_array()) {
    std::fprintf(stderr, "the tray icon's menu could not be read\n");
    return 1;
  }
  g_setenv("GDK_GL", "disable", TRUE);  // an icon draws nothing with GL
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  GtkWidget* menu = gtk_menu_new();
  for (const auto& e : (*spec)["menu"]) {
    bool separator = e.value("separator", false);
    std::string text = e.value("text", ""), id = e.value("id", "");
    GtkWidget* w = separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(text.c_str());
    if (!separator) {
      g_object_set_data_full(G_OBJECT(w), "parlavo-id", g_strdup(id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(on_activate), nullptr);
      g_items[id] = w;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  AppIndicator* icon = app_indicator_new("parlavo", "accessories-dictionary", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(icon, spec->value("title", "").c_str());
  app_indicator_set_menu(icon, GTK_MENU(menu));
  app_indicator_set_status(icon, APP_INDICATOR_STATUS_ACTIVE);
  g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
  gtk_main();
  return 0;
}

// The application window on GTK 3 and WebKitGTK 4.1.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <string>

#include "open_url.h"
#include "window.h"
#include "window_policy.h"

namespace dara::desktop {

namespace {

#ifdef NDEBUG
constexpr bool DEVELOPER_TOOLS = false;
#else
constexpr bool DEVELOPER_TOOLS = true;
#endif

struct Shown {
  std::string url;
  std::filesystem::path icon_png;
  GtkWindow* window = nullptr;
  guint interrupt_source = 0;
  guint terminate_source = 0;
};

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  switch (judge_navigation(static_cast<Shown*>(data)->url, target, new_window)) {
    case Navigation::show:
      return FALSE;
    case Navigation::browser:
      // No exception may unwind through the toolkit's C frames; a link that cannot be
      // handed over simply does nothing.
      try {
        platform::open_in_browser(target);
      } catch (...) {
      }
      break;
    case Navigation::ignore:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean suppress_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                               gpointer) {
  return TRUE;
}

// SIGINT and SIGTERM take the same way out as the window's close button. The handler goes
// away once used, so a second signal ends the process the hard way if closing hangs.
template <guint Shown::*Source>
gboolean close_on_signal(gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  shown->*Source = 0;
  if (shown->window) gtk_window_close(shown->window);
  return G_SOURCE_REMOVE;
}

void window_closed(GtkWidget*, gpointer data) {
  static_cast<Shown*>(data)->window = nullptr;
  gtk_main_quit();
}

gboolean dock_icon_once(gpointer data) {
  try {
    set_dock_icon(static_cast<Shown*>(data)->icon_png);
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void paint_background(GtkWidget* window, WebKitWebView* view) {
  GdkRGBA colour;
  gdk_rgba_parse(&colour, WINDOW_BACKGROUND);
  webkit_web_view_set_background_color(view, &colour);

  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + WINDOW_BACKGROUND + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

WebKitWebView* make_view(WebKitWebContext* context, Shown& shown) {
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, DEVELOPER_TOOLS);
  if (!DEVELOPER_TOOLS) {
    g_signal_connect(view, "context-menu", G_CALLBACK(suppress_context_menu), nullptr);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &shown);
  return view;
}

GtkWindow* make_window(WebKitWebView* view, Shown& shown) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), WINDOW_TITLE);
  gtk_window_set_default_size(GTK_WINDOW(window), WINDOW_WIDTH, WINDOW_HEIGHT);
  GdkGeometry minimum{};
  minimum.min_width = WINDOW_MIN_WIDTH;
  minimum.min_height = WINDOW_MIN_HEIGHT;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  paint_background(window, view);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // For desktops that do not take the icon from the desktop entry; a missing file is no error.
  GError* no_icon = nullptr;
  if (!gtk_window_set_icon_from_file(GTK_WINDOW(window), shown.icon_png.c_str(), &no_icon)) {
    g_error_free(no_icon);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(window_closed), &shown);
  return GTK_WINDOW(window);
}

}  // namespace

void run_window(const std::string& url, const std::filesystem::path& icon_png) {
  // The window's class, which the desktop entry's StartupWMClass names, whatever the
  // executable is called.
  g_set_prgname("cubelathe-dara");
  if (!gtk_init_check(nullptr, nullptr)) {
    throw WindowError("no display to open the window on");
  }
  Shown shown{url, icon_png};
  // The app keeps no web data between runs: no cache or cookie store in the user's home.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitWebView* view = make_view(context, shown);
  shown.window = make_window(view, shown);

  shown.interrupt_source =
      g_unix_signal_add(SIGINT, close_on_signal<&Shown::interrupt_source>, &shown);
  shown.terminate_source =
      g_unix_signal_add(SIGTERM, close_on_signal<&Shown::terminate_source>, &shown);
  g_idle_add(dock_icon_once, &shown);

  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show_all(GTK_WIDGET(shown.window));
  gtk_main();

  // Back to the default dispositions, so the process can still be ended by a signal.
  if (shown.interrupt_source) g_source_remove(shown.interrupt_source);
  if (shown.terminate_source) g_source_remove(shown.terminate_source);
  g_object_unref(context);
}

}  // namespace dara::desktop

// The yardstick of the shell benchmark: the smallest WebKitGTK 4.1 program that shows one page
// in a window, with WebKit's default settings. Nothing but GTK and WebKit is linked in.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>peer</title>
<style>body { font: 14px sans-serif; margin: 24px; } button { margin: 4px; }</style></head>
<body><h1>Recordings</h1><p>Nothing is recording.</p>
<button>Check now</button><button>Settings</button></body></html>)";

} // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "webkit peer");
    gtk_window_set_default_size(GTK_WINDOW(window), 980, 720);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             std::puts("peer: page loaded");
                             std::fflush(stdout);
                         }
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, kPage, nullptr);
    gtk_widget_show_all(window);
    std::puts("peer: window shown");
    std::fflush(stdout);
    gtk_main();
    return 0;
}

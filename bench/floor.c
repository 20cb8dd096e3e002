/* The floor of the desktop benchmarks: a GTK window holding one WebKit web view that shows the
 * status page, loaded from memory at the program's base address, and nothing else. Without the
 * program's bridge the page's window.varnel is missing, so its once-a-second tick fails at once
 * and never reaches a native handler: this is the cost of the web view alone.
 *
 * With --poll it also gets the least bridge that lets the page poll: window.varnel.invoke
 * answered from a native handler with one fixed runner_status object. That splits the program's
 * idle cost into the web view's share (the page rewriting its DOM every second) and the
 * program's own.
 *
 * A close request hides the window, as the program's does, so the hidden state can be measured
 * on both the same way.
 *
 * Usage: varnel_floor [--poll] <path of ui/index.html>
 * Prints "load-finished <CLOCK_MONOTONIC nanoseconds>" once the first load has finished. */

#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  gboolean* reported = data;
  if (event != WEBKIT_LOAD_FINISHED || *reported) return;
  *reported = TRUE;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  printf("load-finished %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  fflush(stdout);
}

/* What the program answers in the benchmark's sandbox: a runner that has said nothing yet. */
static const char kRunnerStatus[] =
    "{\"status\":\"starting\",\"code\":null,\"hub\":\"https://hub.example.test/\",\"log\":[]}";

static const char kBridge[] =
    "(() => {"
    "  const handler = window.webkit.messageHandlers.varnel;"
    "  window.varnel = { invoke: (cmd) => handler.postMessage({ cmd: String(cmd) })"
    "                                        .then((text) => JSON.parse(text)) };"
    "})();";

static gboolean on_call(WebKitUserContentManager* manager, JSCValue* message,
                        WebKitScriptMessageReply* reply, gpointer data) {
  (void)manager;
  (void)data;
  JSCContext* context = jsc_value_get_context(message);
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  gchar* name = cmd ? jsc_value_to_string(cmd) : NULL;
  if (name && strcmp(name, "runner_status") == 0) {
    JSCValue* answer = jsc_value_new_string(context, kRunnerStatus);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
  } else {
    webkit_script_message_reply_return_error_message(reply, "unknown command");
  }
  g_free(name);
  if (cmd) g_object_unref(cmd);
  return TRUE;
}

int main(int argc, char** argv) {
  gboolean poll = argc == 3 && strcmp(argv[1], "--poll") == 0;
  if (argc != 2 && !poll) {
    fprintf(stderr, "usage: %s [--poll] <index.html>\n", argv[0]);
    return 2;
  }
  const char* path = argv[argc - 1];
  gchar* page = NULL;
  gsize size = 0;
  GError* error = NULL;
  if (!g_file_get_contents(path, &page, &size, &error)) {
    fprintf(stderr, "cannot read %s: %s\n", path, error->message);
    return 1;
  }
  gtk_init(&argc, &argv);

  /* The program's window size, so both render the same surface. */
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Varnel floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), NULL);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (poll) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "varnel", NULL);
    g_signal_connect(content, "script-message-with-reply-received::varnel", G_CALLBACK(on_call),
                     NULL);
    WebKitUserScript* script =
        webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  static gboolean reported = FALSE;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &reported);
  gtk_container_add(GTK_CONTAINER(window), view);

  GBytes* bytes = g_bytes_new_take(page, size);
  webkit_web_view_load_bytes(WEBKIT_WEB_VIEW(view), bytes, "text/html", "UTF-8",
                             "http://varnel.localhost/index.html");
  g_bytes_unref(bytes);

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

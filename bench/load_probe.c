/* Preloaded into both the program and the floor (LD_PRELOAD) so that one and the same probe
 * reports when each one's first page load finished, without the program having to report it.
 * It stands in front of webkit_web_view_load_bytes, which both call for the status page, hooks
 * the view's load-changed signal on the first call and appends
 * "load-finished <CLOCK_MONOTONIC nanoseconds>" to the file named by VARNEL_BENCH_PROBE_OUT.
 * The variables are cleared at load time so WebKit's helper processes and the runner start
 * without the probe.
 *
 * For the idle rows it also appends "draw <ns>" each time the view draws a frame of the page,
 * and "visibility <state> <ns>" with the page's document.visibilityState at load and at each
 * change, so the driver can tell that a hidden window reached the page as hidden and that
 * nothing was painted while it was. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static char out_path[4096];
static gboolean hooked = FALSE;
static gboolean reported = FALSE;

__attribute__((constructor)) static void probe_init(void) {
  const char* path = getenv("VARNEL_BENCH_PROBE_OUT");
  if (path && strlen(path) < sizeof out_path) strcpy(out_path, path);
  unsetenv("VARNEL_BENCH_PROBE_OUT");
  unsetenv("LD_PRELOAD");
}

static long long now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static void report(const char* line) {
  if (!out_path[0]) return;
  int fd = open(out_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t n = strlen(line);
  if (write(fd, line, n) != (ssize_t)n) {
    /* nothing to do: the driver times out and reports the run as failed */
  }
  close(fd);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || reported) return;
  reported = TRUE;
  char line[64];
  snprintf(line, sizeof line, "load-finished %lld\n", now_ns());
  report(line);
}

static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  (void)widget;
  (void)cr;
  (void)data;
  char line[64];
  snprintf(line, sizeof line, "draw %lld\n", now_ns());
  report(line);
  return FALSE;
}

static gboolean on_visibility(WebKitUserContentManager* manager, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer data) {
  (void)manager;
  (void)data;
  gchar* state = jsc_value_to_string(value);
  char line[128];
  snprintf(line, sizeof line, "visibility %s %lld\n", state ? state : "?", now_ns());
  g_free(state);
  report(line);
  JSCValue* nothing = jsc_value_new_undefined(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, nothing);
  g_object_unref(nothing);
  return TRUE;
}

static const char kVisibilityScript[] =
    "(() => {"
    "  const handler = window.webkit.messageHandlers.varnelBenchProbe;"
    "  const send = () => handler.postMessage(String(document.visibilityState));"
    "  document.addEventListener('visibilitychange', send);"
    "  send();"
    "})();";

static void watch_visibility(WebKitWebView* view) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  if (!content || !webkit_user_content_manager_register_script_message_handler_with_reply(
                      content, "varnelBenchProbe", NULL))
    return;
  g_signal_connect(content, "script-message-with-reply-received::varnelBenchProbe",
                   G_CALLBACK(on_visibility), NULL);
  WebKitUserScript* script =
      webkit_user_script_new(kVisibilityScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void webkit_web_view_load_bytes(WebKitWebView* view, GBytes* bytes, const gchar* mime_type,
                                const gchar* encoding, const gchar* base_uri) {
  typedef void (*load_bytes_fn)(WebKitWebView*, GBytes*, const gchar*, const gchar*, const gchar*);
  static load_bytes_fn real = NULL;
  if (!real) real = (load_bytes_fn)dlsym(RTLD_NEXT, "webkit_web_view_load_bytes");
  if (!hooked) {
    hooked = TRUE;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    g_signal_connect(view, "draw", G_CALLBACK(on_draw), NULL);
    watch_visibility(view);
  }
  real(view, bytes, mime_type, encoding, base_uri);
}

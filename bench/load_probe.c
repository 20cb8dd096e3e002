/* Preloaded into both the program and the floor (LD_PRELOAD) so that one and the same probe
 * reports when each one's first page load finished, without the program having to report it.
 * It stands in front of webkit_web_view_load_bytes, which both call for the status page, hooks
 * the view's load-changed signal on the first call and appends
 * "load-finished <CLOCK_MONOTONIC nanoseconds>" to the file named by VARNEL_BENCH_PROBE_OUT.
 * The variables are cleared at load time so WebKit's helper processes and the runner start
 * without the probe. */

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

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || reported || !out_path[0]) return;
  reported = TRUE;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[64];
  int n = snprintf(line, sizeof line, "load-finished %lld\n",
                   (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  int fd = open(out_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) != n) {
    /* nothing to do: the driver times out and reports the run as failed */
  }
  close(fd);
}

void webkit_web_view_load_bytes(WebKitWebView* view, GBytes* bytes, const gchar* mime_type,
                                const gchar* encoding, const gchar* base_uri) {
  typedef void (*load_bytes_fn)(WebKitWebView*, GBytes*, const gchar*, const gchar*, const gchar*);
  static load_bytes_fn real = NULL;
  if (!real) real = (load_bytes_fn)dlsym(RTLD_NEXT, "webkit_web_view_load_bytes");
  if (!hooked) {
    hooked = TRUE;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  }
  real(view, bytes, mime_type, encoding, base_uri);
}

/* A runner stand-in for the output benchmarks: writes BENCH_LINES_COUNT lines of one kind to
 * stdout as fast as the pipe takes them, then exits or, with BENCH_LINES_THEN=hang, stays alive
 * (the supervisor restarts a runner that exits, which would add lines).
 *
 * BENCH_LINES_KIND: "plain" (80-byte log lines) or "status" (@@varnel status lines). */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  const char* count_text = getenv("BENCH_LINES_COUNT");
  const char* kind = getenv("BENCH_LINES_KIND");
  const char* then = getenv("BENCH_LINES_THEN");
  long count = count_text ? atol(count_text) : 100000;
  int status = kind && strcmp(kind, "status") == 0;

  static char buffer[1 << 16];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  static const char* words[] = {"connected", "connecting"};
  for (long i = 0; i < count; ++i) {
    if (status) {
      /* Alternates the word so that every line changes the state, as a flapping link would. */
      printf("@@varnel {\"state\":\"%s\",\"code\":null}\n", words[i & 1]);
    } else {
      /* 79 characters and the line feed. */
      printf("2024-05-01T12:00:00.000Z info  relay: forwarded frame %010ld to the hub ok ....\n",
             i);
    }
  }
  fflush(stdout);
  if (then && strcmp(then, "hang") == 0) {
    for (;;) pause();
  }
  return 0;
}

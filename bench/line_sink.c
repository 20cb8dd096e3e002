/* The least a reader can do under desktop.log's rule that every line reaches the file as one
 * write at the file's end: read stdin in 8 KiB reads, split at LF, one write(2) per line to the
 * file given as the argument (opened for appending). No decoding, no in-memory log. */

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <file>\n", argv[0]);
    return 2;
  }
  int out = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) return 1;
  static char buffer[8192];
  static char line[1 << 20];
  size_t held = 0;
  for (;;) {
    ssize_t got = read(0, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) return 1;
    const char* chunk = buffer;
    size_t left = (size_t)got;
    const char* newline;
    while ((newline = memchr(chunk, '\n', left)) != NULL) {
      size_t part = (size_t)(newline - chunk) + 1;
      if (held == 0) {
        if (write(out, chunk, part) != (ssize_t)part) return 1;
      } else {
        if (held + part > sizeof line) return 1;
        memcpy(line + held, chunk, part);
        if (write(out, line, held + part) != (ssize_t)(held + part)) return 1;
        held = 0;
      }
      chunk += part;
      left -= part;
    }
    if (held + left > sizeof line) return 1;
    memcpy(line + held, chunk, left);
    held += left;
  }
  if (held > 0 && write(out, line, held) != (ssize_t)held) return 1;
  return 0;
}

// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded (LD_PRELOAD) into a program under test: answers TIOCGSERIAL and TIOCSSERIAL on every
// tty from a table of its own, as a USB adapter's driver would, since a pseudo-terminal refuses
// them. Every other call goes on to the system. The TIOCSSERIAL path is async-signal-safe: a
// signal handler makes that call.
#define _GNU_SOURCE
#include "tests/support/fake_serial_flags.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

typedef int (*IoctlFn)(int, unsigned long, ...);
static IoctlFn g_next;
static const char* g_log;

static struct {
  dev_t device;
  int flags;
} g_ttys[32];
static int g_count;

__attribute__((constructor)) static void Start(void) {
  // Copied, as ISO C converts no object pointer to a function's.
  void* next = dlsym(RTLD_NEXT, "ioctl");
  memcpy(&g_next, &next, sizeof g_next);
  g_log = getenv(TARVISP_FAKE_SERIAL_LOG_ENV);
}

// The flags of the tty open as `fd`; NULL for a descriptor that is no tty.
static int* FlagsOf(int fd) {
  struct stat st;
  struct termios t;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || g_next(fd, TCGETS, &t) != 0) return NULL;
  for (int i = 0; i < g_count; ++i) {
    if (g_ttys[i].device == st.st_rdev) return &g_ttys[i].flags;
  }
  if (g_count == (int)(sizeof g_ttys / sizeof g_ttys[0])) return NULL;
  g_ttys[g_count].device = st.st_rdev;
  g_ttys[g_count].flags = TARVISP_FAKE_SERIAL_FLAGS;
  return &g_ttys[g_count++].flags;
}

static char* Hex(char* at, unsigned long value) {
  char digits[2 * sizeof value];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  while (n > 0) *at++ = digits[--n];
  return at;
}

static void Log(int fd, int flags) {
  struct stat st;
  if (g_log == NULL || fstat(fd, &st) != 0) return;
  char line[64] = "SET ";
  char* end = Hex(line + 4, (unsigned long)st.st_rdev);
  *end++ = ' ';
  end = Hex(end, (unsigned int)flags);
  *end++ = '\n';
  const int out = open(g_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return;
  if (write(out, line, (size_t)(end - line)) < 0) {
    // The test sees the missing line.
  }
  close(out);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request == TIOCGSERIAL || request == TIOCSSERIAL) {
    int* flags = FlagsOf(fd);
    if (flags != NULL) {
      struct serial_struct* s = arg;
      if (request == TIOCGSERIAL) {
        memset(s, 0, sizeof *s);
        s->flags = *flags;
      } else {
        *flags = s->flags;
        Log(fd, s->flags);
      }
      return 0;
    }
  }
  return g_next(fd, request, arg);
}

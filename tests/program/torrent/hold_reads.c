// Preloaded into the program by a test: reads of the file whose name ends
// with HV_HOLD_READS_NAME, at offsets from HV_HOLD_READS_FROM on, wait until
// the file HV_HOLD_READS_RELEASE exists. It holds a torrent's check half way
// for as long as the test wants to look at it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);

static int held(int fd, off_t at) {
  const char* name = getenv("HV_HOLD_READS_NAME");
  const char* from = getenv("HV_HOLD_READS_FROM");
  const char* release = getenv("HV_HOLD_READS_RELEASE");
  if (!name || !from || !release || at < (off_t)strtoll(from, NULL, 10)) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  size_t len = strlen(name);
  return (size_t)n >= len && strcmp(path + n - len, name) == 0;
}

static void wait_release(void) {
  const char* release = getenv("HV_HOLD_READS_RELEASE");
  const struct timespec step = {0, 20 * 1000 * 1000};
  while (access(release, F_OK) != 0) nanosleep(&step, NULL);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  static pread_fn real;
  if (!real) real = (pread_fn)dlsym(RTLD_NEXT, "pread64");
  if (held(fd, offset)) wait_release();
  return real(fd, buf, count, offset);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  static pread_fn real;
  if (!real) real = (pread_fn)dlsym(RTLD_NEXT, "pread");
  if (held(fd, offset)) wait_release();
  return real(fd, buf, count, offset);
}

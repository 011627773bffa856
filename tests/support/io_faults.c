/*
 * Preloaded into the program by the fault tests: makes one chosen file call
 * fail inside one folder, or makes that folder behave like a file system
 * without hard links and unnamed temporary files (FAT, many user-space and
 * network mounts).
 *
 *   IO_FAULTS_DIR      the folder (absolute); calls elsewhere are never touched
 *   IO_FAULTS_CALL     seek, read, write, fsync, close, link, rename, flock or open
 *   IO_FAULTS_NTH      fail that call's nth use in the folder (from 1)
 *   IO_FAULTS_ERRNO    the error number given (EIO when unset)
 *   IO_FAULTS_NO_LINKS when set: O_TMPFILE, link and flagged renames refused
 *
 * Each injected failure is told on standard error as "io-faults: <call> <n>",
 * so that a test knows when the nth call no longer happens.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_TRACKED 4096

static char watched[MAX_TRACKED]; /* descriptors opened inside the folder */

static const char* folder(void) { return getenv("IO_FAULTS_DIR"); }

static int inFolder(const char* path) {
  const char* dir = folder();
  if (dir == NULL || path == NULL) return 0;
  const size_t n = strlen(dir);
  return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

static int isWatched(int fd) { return fd >= 0 && fd < MAX_TRACKED && watched[fd]; }

static void track(int fd, int inside) {
  if (fd >= 0 && fd < MAX_TRACKED) watched[fd] = (char)inside;
}

/* A name relative to a watched folder descriptor, or a path into the folder
 * (a /proc/self/fd link of a watched descriptor included). */
static int namesInside(int dirfd, const char* path) {
  if (path == NULL) return 0;
  if (path[0] != '/') return isWatched(dirfd);
  int fd = -1;
  if (sscanf(path, "/proc/self/fd/%d", &fd) == 1) return isWatched(fd);
  return inFolder(path);
}

static int noLinks(void) { return getenv("IO_FAULTS_NO_LINKS") != NULL; }

static const char* const kCalls[] = {"seek", "read",   "write", "fsync", "close",
                                     "link", "rename", "flock", "open"};
enum {
  SEEK_CALL,
  READ_CALL,
  WRITE_CALL,
  FSYNC_CALL,
  CLOSE_CALL,
  LINK_CALL,
  RENAME_CALL,
  FLOCK_CALL,
  OPEN_CALL,
  CALL_COUNT
};
static int counts[CALL_COUNT];

/* Whether this use of the call is the one to fail; errno is then set. */
static int inject(int call) {
  const char* chosen = getenv("IO_FAULTS_CALL");
  const char* nth = getenv("IO_FAULTS_NTH");
  if (chosen == NULL || nth == NULL || strcmp(chosen, kCalls[call]) != 0) return 0;
  if (++counts[call] != atoi(nth)) return 0;
  char line[64];
  const int n = snprintf(line, sizeof line, "io-faults: %s %d\n", kCalls[call], counts[call]);
  if (write(STDERR_FILENO, line, (size_t)n) < 0) { /* the test then sees no injection */
  }
  const char* err = getenv("IO_FAULTS_ERRNO");
  errno = err != NULL ? atoi(err) : EIO;
  return 1;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int opened(int fd, int inside) {
  track(fd, inside);
  return fd;
}

static mode_t modeOf(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

typedef int (*OpenAtFn)(int, const char*, int, ...);

/* Every open of a name: tracked when it is inside the folder, an unnamed
 * file refused there when the folder is to have no links. */
static int openName(OpenAtFn real, int dirfd, const char* path, int flags, mode_t mode) {
  const int inside = namesInside(dirfd, path);
  if (inside && noLinks() && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (inside && inject(OPEN_CALL)) return -1;
  return opened(real(dirfd, path, flags, mode), inside);
}

static int atCwd(OpenAtFn real, const char* path, int flags, mode_t mode) {
  return openName(real, AT_FDCWD, path, flags, mode);
}

#define OPEN_WRAPPER(name, real, ...)      \
  int name(__VA_ARGS__, int flags, ...) {  \
    va_list ap;                            \
    va_start(ap, flags);                   \
    const mode_t mode = modeOf(flags, ap); \
    va_end(ap);                            \
    return real;                           \
  }

OPEN_WRAPPER(open, atCwd((OpenAtFn)NEXT(openat), path, flags, mode), const char* path)
OPEN_WRAPPER(open64, atCwd((OpenAtFn)NEXT(openat64), path, flags, mode), const char* path)
OPEN_WRAPPER(openat, openName((OpenAtFn)NEXT(openat), dirfd, path, flags, mode), int dirfd,
             const char* path)
OPEN_WRAPPER(openat64, openName((OpenAtFn)NEXT(openat64), dirfd, path, flags, mode), int dirfd,
             const char* path)

int dup(int fd) { return opened(NEXT(dup)(fd), isWatched(fd)); }

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const int result = NEXT(fcntl)(fd, cmd, arg);
  if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) track(result, isWatched(fd));
  return result;
}

int close(int fd) {
  const int inside = isWatched(fd);
  track(fd, 0);
  const int result = NEXT(close)(fd);
  if (inside && inject(CLOSE_CALL)) return -1; /* closed all the same, as Linux does */
  return result;
}

off_t lseek(int fd, off_t offset, int whence) {
  if (isWatched(fd) && inject(SEEK_CALL)) return -1;
  return NEXT(lseek)(fd, offset, whence);
}

ssize_t read(int fd, void* buffer, size_t count) {
  if (isWatched(fd) && inject(READ_CALL)) return -1;
  return NEXT(read)(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  if (isWatched(fd) && inject(READ_CALL)) return -1;
  return NEXT(pread)(fd, buffer, count, offset);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  if (isWatched(fd) && inject(WRITE_CALL)) return -1;
  return NEXT(write)(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  if (isWatched(fd) && inject(WRITE_CALL)) return -1;
  return NEXT(pwrite)(fd, buffer, count, offset);
}

int fsync(int fd) {
  if (isWatched(fd) && inject(FSYNC_CALL)) return -1;
  return NEXT(fsync)(fd);
}

int fdatasync(int fd) {
  if (isWatched(fd) && inject(FSYNC_CALL)) return -1;
  return NEXT(fdatasync)(fd);
}

int flock(int fd, int operation) {
  if (isWatched(fd) && inject(FLOCK_CALL)) return -1;
  return NEXT(flock)(fd, operation);
}

static int refusedLink(int inside) {
  if (!inside) return 0;
  if (noLinks()) {
    errno = EPERM;
    return 1;
  }
  return inject(LINK_CALL);
}

int link(const char* from, const char* to) {
  if (refusedLink(namesInside(AT_FDCWD, to))) return -1;
  return NEXT(link)(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  if (refusedLink(namesInside(tofd, to))) return -1;
  return NEXT(linkat)(fromfd, from, tofd, to, flags);
}

int rename(const char* from, const char* to) {
  if (namesInside(AT_FDCWD, to) && inject(RENAME_CALL)) return -1;
  return NEXT(rename)(from, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
  const int inside = namesInside(tofd, to);
  if (inside && flags != 0 && noLinks()) {
    errno = EINVAL;
    return -1;
  }
  if (inside && inject(RENAME_CALL)) return -1;
  return NEXT(renameat2)(fromfd, from, tofd, to, flags);
}

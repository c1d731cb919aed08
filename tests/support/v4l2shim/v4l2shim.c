// LD_PRELOAD shim: a fake /dev listing with Video4Linux2 nodes that answer
// VIDIOC_QUERYCAP, so the capture-device scan can be tested without a camera.
//
// The listing comes from V4L2SHIM_CONFIG (a file, read again at every
// opendir("/dev") and open, so a test can change it while the program runs)
// or else from V4L2SHIM_DEV. Tokens are separated by blanks, commas or
// newlines:
//   NAME=capture   capabilities VIDEO_CAPTURE
//   NAME=mplane    capabilities VIDEO_CAPTURE_MPLANE
//   NAME=output    capabilities VIDEO_OUTPUT only
//   NAME=noopen    open fails with EACCES
//   NAME=noquery   open works, VIDIOC_QUERYCAP fails with ENOTTY
//   NAME=plain     listed only; open fails with ENOENT (a name that is no node)
//   !ERRNO         opendir("/dev") fails with that errno (number or EACCES, ENOENT, ENOTDIR)
// With neither variable set everything goes to the real system.
// V4L2SHIM_LOG names a file that gets one line per "open /dev/NAME" and
// "querycap /dev/NAME" on fake nodes.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The order matches the names table in parse_kind, which casts its index to this type, so the two
// must change together. KIND_CAPTURE is 0, which is why the descriptor marks store kind + 1.
enum kind { KIND_CAPTURE, KIND_MPLANE, KIND_OUTPUT, KIND_NOOPEN, KIND_NOQUERY, KIND_PLAIN };

#define MAX_NODES 64
// Bounds the per-descriptor tables; each index is checked against it before use.
#define MAX_FDS 4096

struct node {
  char name[64];
  enum kind kind;
};

// One parsed snapshot of the settings. With active 0 callers turn to the real system, while active
// 1 with count 0 is an empty fake /dev.
struct config {
  int active;
  // Nonzero makes opendir fail; open_fake does not look at it, so configured nodes can still be
  // opened.
  int dir_errno;
  int count;
  struct node nodes[MAX_NODES];
};

// A fake directory stream; the real DIR is opaque, so these are told apart by address.
struct fake_dir {
  int magic;
  // Shared by readdir and readdir64, so a caller that mixes them still moves through one listing.
  int next;
  int count;
  struct dirent entries[MAX_NODES + 2];
  struct dirent64 entries64[MAX_NODES + 2];
};

#define FAKE_DIR_MAGIC 0x76346c32

// Addresses handed out as fake streams, NULL where a slot is free. as_fake compares pointers with
// these and so never reads inside a real DIR.
static struct fake_dir *open_dirs[16];
// fd -> node kind + 1 for fds opened on fake nodes (0: not ours).
static unsigned char fake_fd_kind[MAX_FDS];
static char fake_fd_name[MAX_FDS][64];

// RTLD_NEXT finds the definition that follows this library in the search order; a plain call to a
// wrapped function would land in the shim again.
static void *next_symbol(const char *name) { return dlsym(RTLD_NEXT, name); }

// Text that is neither a known name nor a positive number becomes EACCES, so a "!" token cannot
// end up as 0, meaning no failure: "!5" gives 5, "!foo" gives EACCES.
static int parse_errno(const char *text) {
  if (!strcmp(text, "EACCES")) return EACCES;
  if (!strcmp(text, "ENOENT")) return ENOENT;
  if (!strcmp(text, "ENOTDIR")) return ENOTDIR;
  int value = atoi(text);
  return value > 0 ? value : EACCES;
}

static int parse_kind(const char *text, enum kind *kind) {
  static const char *names[] = {"capture", "mplane", "output", "noopen", "noquery", "plain"};
  for (int i = 0; i < 6; i++) {
    if (!strcmp(text, names[i])) {
      *kind = (enum kind)i;
      return 1;
    }
  }
  return 0;
}

static void load_config(struct config *config) {
  memset(config, 0, sizeof *config);
  char text[8192] = "";
  const char *path = getenv("V4L2SHIM_CONFIG");
  if (path) {
    // The shim's own open would call open_fake, which calls load_config again, and so recurse
    // without end.
    int (*real_open)(const char *, int, ...) = (int (*)(const char *, int, ...))next_symbol("open");
    int fd = real_open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n = read(fd, text, sizeof text - 1);
      // A failed or empty read leaves an empty string; the read above held back one byte for the
      // terminator.
      text[n > 0 ? n : 0] = '\0';
      close(fd);
    }
  } else if (getenv("V4L2SHIM_DEV")) {
    snprintf(text, sizeof text, "%s", getenv("V4L2SHIM_DEV"));
  } else {
    return;
  }
  // Reached even when the named file could not be opened: that gives an empty fake listing, not
  // the real /dev.
  config->active = 1;
  char *save = NULL;
  for (char *token = strtok_r(text, " ,\t\n", &save); token; token = strtok_r(NULL, " ,\t\n", &save)) {
    if (token[0] == '!') {
      config->dir_errno = parse_errno(token + 1);
      continue;
    }
    char *eq = strchr(token, '=');
    // Drops words without '=' and nodes past the limit, but keeps scanning, so a later "!" token
    // still counts.
    if (!eq || config->count == MAX_NODES) continue;
    *eq = '\0';
    struct node *node = &config->nodes[config->count];
    // count has not moved yet, so after an unknown kind the next node overwrites this slot.
    if (!parse_kind(eq + 1, &node->kind)) continue;
    snprintf(node->name, sizeof node->name, "%s", token);
    config->count++;
  }
}

// Opens the log anew for each line with O_APPEND, so lines add up across calls and processes. It
// can change errno, so callers set theirs afterwards.
static void log_line(const char *what, const char *name) {
  const char *path = getenv("V4L2SHIM_LOG");
  if (!path) return;
  int (*real_open)(const char *, int, ...) = (int (*)(const char *, int, ...))next_symbol("open");
  int fd = real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[128];
  // Names hold at most 63 characters, so the longest line, "querycap /dev/" plus name and newline,
  // is 14 + 63 + 1 = 78 and fits.
  int n = snprintf(line, sizeof line, "%s /dev/%s\n", what, name);
  if (write(fd, line, n) < 0) {
  }
  close(fd);
}

static int is_dev_dir(const char *path) { return !strcmp(path, "/dev") || !strcmp(path, "/dev/"); }

static struct fake_dir *as_fake(void *dir) {
  for (int i = 0; i < 16; i++)
    if (open_dirs[i] && (void *)open_dirs[i] == dir) return open_dirs[i];
  return NULL;
}

// Fills both layouts at the same index, because a program built for large files calls readdir64
// where others call readdir.
static void fill_entry(struct fake_dir *dir, int i, const char *name, unsigned char type) {
  struct dirent *entry = &dir->entries[i];
  struct dirent64 *entry64 = &dir->entries64[i];
  entry->d_ino = entry64->d_ino = 1000 + i;
  entry->d_reclen = sizeof *entry;
  entry64->d_reclen = sizeof *entry64;
  entry->d_type = entry64->d_type = type;
  snprintf(entry->d_name, sizeof entry->d_name, "%s", name);
  snprintf(entry64->d_name, sizeof entry64->d_name, "%s", name);
}

DIR *opendir(const char *path) {
  DIR *(*real_opendir)(const char *) = (DIR * (*)(const char *)) next_symbol("opendir");
  struct config config;
  if (!is_dev_dir(path)) return real_opendir(path);
  load_config(&config);
  if (!config.active) return real_opendir(path);
  if (config.dir_errno) {
    errno = config.dir_errno;
    return NULL;
  }
  // The slot is found before anything is allocated, so a full table leaves nothing to free.
  int slot = 0;
  while (slot < 16 && open_dirs[slot]) slot++;
  if (slot == 16) {
    errno = EMFILE;
    return NULL;
  }
  struct fake_dir *dir = calloc(1, sizeof *dir);
  if (!dir) return NULL;
  dir->magic = FAKE_DIR_MAGIC;
  fill_entry(dir, 0, ".", DT_DIR);
  fill_entry(dir, 1, "..", DT_DIR);
  // "cam0=capture cam1=plain" fills indexes 2 and 3 and makes count 4. Names are copied, so a
  // later change of the configuration does not alter a stream already open.
  for (int i = 0; i < config.count; i++) fill_entry(dir, i + 2, config.nodes[i].name, DT_CHR);
  dir->count = config.count + 2;
  open_dirs[slot] = dir;
  return (DIR *)dir;
}

struct dirent *readdir(DIR *stream) {
  struct fake_dir *dir = as_fake(stream);
  if (!dir) return ((struct dirent * (*)(DIR *)) next_symbol("readdir"))(stream);
  // NULL with errno left alone is how readdir reports the end as opposed to an error.
  return dir->next < dir->count ? &dir->entries[dir->next++] : NULL;
}

struct dirent64 *readdir64(DIR *stream) {
  struct fake_dir *dir = as_fake(stream);
  if (!dir) return ((struct dirent64 * (*)(DIR *)) next_symbol("readdir64"))(stream);
  return dir->next < dir->count ? &dir->entries64[dir->next++] : NULL;
}

int closedir(DIR *stream) {
  struct fake_dir *dir = as_fake(stream);
  if (!dir) return ((int (*)(DIR *))next_symbol("closedir"))(stream);
  // Without this a later real DIR allocated at the same address would be taken for a fake one.
  for (int i = 0; i < 16; i++)
    if (open_dirs[i] == dir) open_dirs[i] = NULL;
  free(dir);
  return 0;
}

// Returns 1 and sets *result when path names a fake node.
static int open_fake(const char *path, int *result) {
  if (!path || strncmp(path, "/dev/", 5) != 0) return 0;
  struct config config;
  load_config(&config);
  if (!config.active) return 0;
  const struct node *node = NULL;
  // The loop runs to the end, so if a name is configured twice the last entry decides the kind,
  // though opendir lists both.
  for (int i = 0; i < config.count; i++)
    if (!strcmp(config.nodes[i].name, path + 5)) node = &config.nodes[i];
  if (!node) return 0;
  log_line("open", node->name);
  if (node->kind == KIND_NOOPEN || node->kind == KIND_PLAIN) {
    // Must follow log_line, whose own calls could overwrite errno.
    errno = node->kind == KIND_NOOPEN ? EACCES : ENOENT;
    *result = -1;
    return 1;
  }
  int (*real_open)(const char *, int, ...) = (int (*)(const char *, int, ...))next_symbol("open");
  // A real descriptor keeps the number unique in the process and lets close work as usual. The
  // caller's flags play no part.
  int fd = real_open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd >= 0 && fd < MAX_FDS) {
    fake_fd_kind[fd] = (unsigned char)(node->kind + 1);
    snprintf(fake_fd_name[fd], sizeof fake_fd_name[fd], "%s", node->name);
  }
  *result = fd;
  return 1;
}

// Callers pass a mode only when the flags can create a file, so it is read only then. The test
// uses __O_TMPFILE because O_TMPFILE also contains O_DIRECTORY, which a plain directory open sets
// too.
#define OPEN_WRAPPER(fn, ...)                                                                    \
  int fn(const char *path, int flags, ...) {                                                     \
    int result;                                                                                  \
    if (open_fake(path, &result)) return result;                                                 \
    va_list args;                                                                                \
    va_start(args, flags);                                                                       \
    mode_t mode = (flags & (O_CREAT | __O_TMPFILE)) ? va_arg(args, mode_t) : 0;                  \
    va_end(args);                                                                                \
    return ((int (*)(const char *, int, ...))next_symbol(#fn))(path, flags, mode);               \
  }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

int __open_2(const char *path, int flags) {
  // glibc's fortified headers can route an open without a mode here, past the open wrapper.
  int result;
  if (open_fake(path, &result)) return result;
  return ((int (*)(const char *, int))next_symbol("__open_2"))(path, flags);
}

int __open64_2(const char *path, int flags) {
  int result;
  if (open_fake(path, &result)) return result;
  return ((int (*)(const char *, int))next_symbol("__open64_2"))(path, flags);
}

int close(int fd) {
  // Cleared before the real close, since the number may be reused at once for a file that is not
  // fake.
  if (fd >= 0 && fd < MAX_FDS) fake_fd_kind[fd] = 0;
  return ((int (*)(int))next_symbol("close"))(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void *arg = va_arg(args, void *);
  va_end(args);
  if (fd >= 0 && fd < MAX_FDS && fake_fd_kind[fd] && request == VIDIOC_QUERYCAP) {
    // noopen and plain nodes never get a descriptor, so the kind is capture, mplane, output or
    // noquery; once noquery has returned, the last branch below means output.
    enum kind kind = (enum kind)(fake_fd_kind[fd] - 1);
    log_line("querycap", fake_fd_name[fd]);
    if (kind == KIND_NOQUERY) {
      errno = ENOTTY;
      return -1;
    }
    struct v4l2_capability *caps = arg;
    memset(caps, 0, sizeof *caps);
    snprintf((char *)caps->driver, sizeof caps->driver, "v4l2shim");
    snprintf((char *)caps->card, sizeof caps->card, "%.31s", fake_fd_name[fd]);
    unsigned device = kind == KIND_CAPTURE  ? V4L2_CAP_VIDEO_CAPTURE
                      : kind == KIND_MPLANE ? V4L2_CAP_VIDEO_CAPTURE_MPLANE
                                            : V4L2_CAP_VIDEO_OUTPUT;
    // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in, so it belongs in this
    // field alone.
    caps->capabilities = device | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
    caps->device_caps = device | V4L2_CAP_STREAMING;
    return 0;
  }
  return ((int (*)(int, unsigned long, void *))next_symbol("ioctl"))(fd, request, arg);
}

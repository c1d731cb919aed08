// LD_PRELOAD shim: a fake /dev listing with Video4Linux2 capture nodes that
// stream, so the capture-device scan and the whole camera path (v4l2src's
// format probing, mmap streaming, an unplug and a replug) can be tested
// without a camera or a kernel module.
//
// The listing comes from V4L2SHIM_CONFIG (a file, read again at every
// opendir("/dev"), open, ioctl and frame tick, so a test can change it while
// the program runs) or else from V4L2SHIM_DEV. Tokens are separated by
// blanks, commas or newlines:
//   NAME=capture[:OPTION]...  a streaming camera (see below)
//   NAME=mplane    capabilities VIDEO_CAPTURE_MPLANE (answers VIDIOC_QUERYCAP only)
//   NAME=output    capabilities VIDEO_OUTPUT only (VIDIOC_QUERYCAP only)
//   NAME=noopen    open fails with EACCES
//   NAME=noquery   open works, VIDIOC_QUERYCAP fails with ENOTTY
//   NAME=plain     listed only; open fails with ENOENT (a name that is no node)
//   !ERRNO         opendir("/dev") fails with that errno (number or EACCES, ENOENT, ENOTDIR)
// Options of a capture node, separated by colons:
//   fmt=F/F...     the formats offered, in this order, as V4L2 fourccs: YUYV,
//                  MJPG, NV12, YU12 (or I420), BGR4, XR24, GREY; any other
//                  fourcc is offered too and streams zeros (default XR24)
//   size=WxH/WxH...  the frame sizes offered for every format (default 640x720)
//   size.F=WxH/...   the sizes of format F instead (webcams offer more for MJPG)
//   fps=N          frames a second (default 30)
//   color=RRGGBB   the picture: one solid colour, in each format's own coding (default 2060e0)
//   stall          streams, but no frame arrives (taken back by dropping the option)
// A node whose token is dropped from the file is unplugged: open descriptors
// answer ENODEV to every ioctl and mmap and poll as errors (POLLERR|POLLHUP),
// as a disconnected USB camera does, and its path no longer exists. Put the
// token back and the camera is plugged in again, as a new device.
//
// Readiness is real: a node's descriptor is a timerfd ticking at the frame
// rate while streaming, so poll and select wake at each frame. poll and
// ppoll (what GStreamer calls) are wrapped so that a tick that brought no
// frame (a stall, no buffer queued) is slept through, and a device that is
// gone or not streaming reports POLLERR; plain select wakes at such a tick
// too, and the nonblocking VIDIOC_DQBUF after it answers EAGAIN. A blocking
// VIDIOC_DQBUF waits for a frame, and VIDIOC_STREAMOFF ends that wait. Buffers are shared memory (a memfd),
// so munmap needs no help. libv4l2 (GST_V4L2_USE_LIBV4L2=1) calls the kernel
// through syscall(), which is wrapped for ioctl, mmap and close as well.
//
// With neither variable set everything goes to the real system.
// V4L2SHIM_LOG names a file that gets one line per "open /dev/NAME" and
// "querycap /dev/NAME" on fake nodes, "streamon /dev/NAME FOURCC WxH",
// "streamoff /dev/NAME" and "unknown ioctl /dev/NAME 0xREQUEST".
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

enum kind { KIND_CAPTURE, KIND_MPLANE, KIND_OUTPUT, KIND_NOOPEN, KIND_NOQUERY, KIND_PLAIN };

#define MAX_NODES 64
#define MAX_FDS 4096
#define MAX_FORMATS 8
#define MAX_SIZES 8
#define MAX_BUFFERS 32

struct size {
  uint32_t width, height;
};

struct node {
  char name[64];
  enum kind kind;
  int format_count;
  uint32_t formats[MAX_FORMATS];
  int size_count;
  struct size sizes[MAX_SIZES];  // of every format without sizes of its own
  int own_count;
  struct {
    uint32_t fourcc;
    int size_count;
    struct size sizes[MAX_SIZES];
  } own[MAX_FORMATS];  // formats with sizes of their own
  uint32_t fps;
  uint32_t rgb;
  int stall;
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

enum buffer_state { BUFFER_DEQUEUED, BUFFER_QUEUED, BUFFER_DONE };

struct buffer {
  enum buffer_state state;
  uint64_t order;     // when it was queued or filled: the oldest goes first
  uint32_t sequence;  // of the frame it holds
  uint32_t bytesused;
  struct timeval timestamp;
  int drawn;     // holds a picture, of this colour
  uint32_t rgb;
};

// One opened node; every descriptor dup'ed from it shares it.
struct stream {
  int refs;
  char name[64];
  enum kind kind;
  int nonblocking;  // the caller's O_NONBLOCK (the timerfd itself never blocks)
  int gone;         // unplugged: stays dead even if the node comes back
  struct v4l2_pix_format format;
  uint32_t fps;
  int streaming;
  int count;           // buffers allocated
  size_t buffer_size;  // page-rounded spacing of the buffers in the memfd
  int memfd;
  unsigned char *memory;
  struct buffer buffers[MAX_BUFFERS];
  uint64_t orders;
  uint32_t sequence;
};

static pthread_mutex_t lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static struct fake_dir *open_dirs[16];
static struct stream *fd_stream[MAX_FDS];
// Every name the listing has ever had: once dropped from it, such a path is gone
// rather than handed to the real system.
static char seen_names[MAX_NODES][64];
static int seen_count;

static void *next_symbol(const char *name) { return dlsym(RTLD_NEXT, name); }

#define REAL(type, name) ((type)next_symbol(#name))
typedef int (*open_fn)(const char *, int, ...);
typedef int (*close_fn)(int);
typedef int (*ppoll_fn)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
typedef void *(*mmap_fn)(void *, size_t, int, int, int, off_t);

static int real_close(int fd) { return REAL(close_fn, close)(fd); }
static int real_open(const char *path, int flags) { return REAL(open_fn, open)(path, flags, 0); }
static int real_ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask) {
  return REAL(ppoll_fn, ppoll)(fds, n, timeout, mask);
}

// ---- configuration ----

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

static uint32_t parse_fourcc(const char *text) {
  if (!strcmp(text, "I420")) return V4L2_PIX_FMT_YUV420;
  char code[4] = {' ', ' ', ' ', ' '};
  size_t length = strlen(text);
  if (length == 0 || length > 4) return 0;
  memcpy(code, text, length);
  return v4l2_fourcc(code[0], code[1], code[2], code[3]);
}

// "F/F...": the fourccs that parse, up to MAX_FORMATS.
static void parse_formats(char *list, struct node *node) {
  char *save = NULL;
  for (char *part = strtok_r(list, "/", &save); part && node->format_count < MAX_FORMATS;
       part = strtok_r(NULL, "/", &save)) {
    uint32_t fourcc = parse_fourcc(part);
    if (fourcc) node->formats[node->format_count++] = fourcc;
  }
}

// "WxH/WxH...": the sizes that parse, up to MAX_SIZES.
static void parse_sizes(char *list, struct size *sizes, int *count) {
  char *save = NULL;
  for (char *part = strtok_r(list, "/", &save); part && *count < MAX_SIZES; part = strtok_r(NULL, "/", &save)) {
    unsigned width, height;
    char extra;
    if (sscanf(part, "%ux%u%c", &width, &height, &extra) != 2 || !width || !height || width > 8192 || height > 8192)
      continue;
    sizes[(*count)++] = (struct size){width, height};
  }
}

static const struct size *sizes_of(const struct node *node, uint32_t fourcc, int *count) {
  for (int i = 0; i < node->own_count; i++) {
    if (node->own[i].fourcc != fourcc) continue;
    *count = node->own[i].size_count;
    return node->own[i].sizes;
  }
  *count = node->size_count;
  return node->sizes;
}

static void parse_options(struct node *node, char *options) {
  node->fps = 30;
  node->rgb = 0x2060e0;
  char *save = NULL;
  for (char *option = options ? strtok_r(options, ":", &save) : NULL; option; option = strtok_r(NULL, ":", &save)) {
    if (!strncmp(option, "fmt=", 4)) {
      parse_formats(option + 4, node);
    } else if (!strncmp(option, "size=", 5)) {
      parse_sizes(option + 5, node->sizes, &node->size_count);
    } else if (!strncmp(option, "size.", 5) && strchr(option, '=') && node->own_count < MAX_FORMATS) {
      char *eq = strchr(option, '=');
      *eq = '\0';
      uint32_t fourcc = parse_fourcc(option + 5);
      int *count = &node->own[node->own_count].size_count;
      parse_sizes(eq + 1, node->own[node->own_count].sizes, count);
      if (fourcc && *count) node->own[node->own_count++].fourcc = fourcc;
    } else if (!strncmp(option, "fps=", 4)) {
      int fps = atoi(option + 4);
      if (fps > 0 && fps <= 1000) node->fps = (uint32_t)fps;
    } else if (!strncmp(option, "color=", 6)) {
      node->rgb = (uint32_t)strtoul(option + 6, NULL, 16) & 0xffffff;
    } else if (!strcmp(option, "stall")) {
      node->stall = 1;
    }
  }
  if (!node->format_count) node->formats[node->format_count++] = V4L2_PIX_FMT_XBGR32;
  if (!node->size_count) node->sizes[node->size_count++] = (struct size){640, 720};
}

static void remember_name(const char *name) {
  for (int i = 0; i < seen_count; i++)
    if (!strcmp(seen_names[i], name)) return;
  if (seen_count < MAX_NODES) snprintf(seen_names[seen_count++], sizeof seen_names[0], "%s", name);
}

static int was_seen(const char *name) {
  for (int i = 0; i < seen_count; i++)
    if (!strcmp(seen_names[i], name)) return 1;
  return 0;
}

static void load_config(struct config *config) {
  memset(config, 0, sizeof *config);
  char text[8192] = "";
  const char *path = getenv("V4L2SHIM_CONFIG");
  if (path) {
    int fd = real_open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n = read(fd, text, sizeof text - 1);
      text[n > 0 ? n : 0] = '\0';
      real_close(fd);
    }
  } else if (getenv("V4L2SHIM_DEV")) {
    snprintf(text, sizeof text, "%s", getenv("V4L2SHIM_DEV"));
  } else {
    return;
  }
  config->active = 1;
  char *save = NULL;
  for (char *token = strtok_r(text, " ,\t\n", &save); token; token = strtok_r(NULL, " ,\t\n", &save)) {
    if (token[0] == '!') {
      config->dir_errno = parse_errno(token + 1);
      continue;
    }
    char *eq = strchr(token, '=');
    if (!eq || config->count == MAX_NODES) continue;
    *eq = '\0';
    char *options = strchr(eq + 1, ':');
    if (options) *options++ = '\0';
    struct node *node = &config->nodes[config->count];
    if (!parse_kind(eq + 1, &node->kind)) continue;
    snprintf(node->name, sizeof node->name, "%s", token);
    parse_options(node, options);
    config->count++;
  }
  pthread_mutex_lock(&lock);
  for (int i = 0; i < config->count; i++) remember_name(config->nodes[i].name);
  pthread_mutex_unlock(&lock);
}

static const struct node *find_node(const struct config *config, const char *name) {
  const struct node *found = NULL;
  for (int i = 0; i < config->count; i++)
    if (!strcmp(config->nodes[i].name, name)) found = &config->nodes[i];
  return found;
}

static void log_text(const char *text) {
  const char *path = getenv("V4L2SHIM_LOG");
  if (!path) return;
  int fd = REAL(open_fn, open)(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, text, strlen(text)) < 0) {
  }
  real_close(fd);
}

static void log_line(const char *what, const char *name) {
  char line[160];
  snprintf(line, sizeof line, "%s /dev/%s\n", what, name);
  log_text(line);
}

// ---- the /dev listing ----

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
  struct fake_dir *dir = calloc(1, sizeof *dir);
  if (!dir) return NULL;
  pthread_mutex_lock(&lock);
  int slot = 0;
  while (slot < 16 && open_dirs[slot]) slot++;
  if (slot < 16) open_dirs[slot] = dir;
  pthread_mutex_unlock(&lock);
  if (slot == 16) {
    free(dir);
    errno = EMFILE;
    return NULL;
  }
  dir->magic = FAKE_DIR_MAGIC;
  fill_entry(dir, 0, ".", DT_DIR);
  fill_entry(dir, 1, "..", DT_DIR);
  for (int i = 0; i < config.count; i++) fill_entry(dir, i + 2, config.nodes[i].name, DT_CHR);
  dir->count = config.count + 2;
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
  pthread_mutex_lock(&lock);
  for (int i = 0; i < 16; i++)
    if (open_dirs[i] == dir) open_dirs[i] = NULL;
  pthread_mutex_unlock(&lock);
  free(dir);
  return 0;
}

// ---- formats and pictures ----

static void describe_format(uint32_t fourcc, char *out, size_t size) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV: snprintf(out, size, "YUYV 4:2:2"); return;
    case V4L2_PIX_FMT_MJPEG: snprintf(out, size, "Motion-JPEG"); return;
    case V4L2_PIX_FMT_NV12: snprintf(out, size, "Y/UV 4:2:0"); return;
    case V4L2_PIX_FMT_YUV420: snprintf(out, size, "Planar YUV 4:2:0"); return;
    case V4L2_PIX_FMT_BGR32: snprintf(out, size, "32-bit BGRA/X 8-8-8-8"); return;
    case V4L2_PIX_FMT_XBGR32: snprintf(out, size, "32-bit BGRX 8-8-8-8"); return;
    case V4L2_PIX_FMT_GREY: snprintf(out, size, "8-bit Greyscale"); return;
  }
  snprintf(out, size, "%.4s", (const char *)&fourcc);
}

// Fills bytesperline, sizeimage and the colorimetry of a format of this size.
static void complete_format(struct v4l2_pix_format *pix) {
  uint32_t w = pix->width, h = pix->height, chroma = ((w + 1) / 2) * ((h + 1) / 2);
  pix->field = V4L2_FIELD_NONE;
  pix->colorspace = V4L2_COLORSPACE_SRGB;
  pix->ycbcr_enc = V4L2_YCBCR_ENC_601;
  pix->quantization = V4L2_QUANTIZATION_LIM_RANGE;
  pix->xfer_func = V4L2_XFER_FUNC_SRGB;
  pix->flags = 0;
  switch (pix->pixelformat) {
    case V4L2_PIX_FMT_YUYV:
      pix->bytesperline = ((w + 1) / 2) * 4;
      pix->sizeimage = pix->bytesperline * h;
      break;
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUV420:
      pix->bytesperline = w;
      pix->sizeimage = w * h + 2 * chroma;
      break;
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_XBGR32:
      pix->bytesperline = w * 4;
      pix->sizeimage = w * h * 4;
      pix->quantization = V4L2_QUANTIZATION_FULL_RANGE;
      break;
    case V4L2_PIX_FMT_GREY:
      pix->bytesperline = w;
      pix->sizeimage = w * h;
      break;
    case V4L2_PIX_FMT_MJPEG:
      pix->bytesperline = 0;
      pix->sizeimage = w * h * 2 > 16384 ? w * h * 2 : 16384;
      pix->colorspace = V4L2_COLORSPACE_JPEG;
      pix->quantization = V4L2_QUANTIZATION_FULL_RANGE;
      break;
    default:
      pix->bytesperline = w * 2;
      pix->sizeimage = w * h * 2;
  }
}

// BT.601 from 8-bit RGB, limited range for raw video, full range for JPEG.
static void rgb_to_yuv(uint32_t rgb, int full, int *y, int *u, int *v) {
  double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  if (full) {
    *y = (int)(0.299 * r + 0.587 * g + 0.114 * b + 0.5);
    *u = (int)(128 - 0.168736 * r - 0.331264 * g + 0.5 * b + 0.5);
    *v = (int)(128 + 0.5 * r - 0.418688 * g - 0.081312 * b + 0.5);
  } else {
    *y = (int)(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255 + 0.5);
    *u = (int)(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255 + 0.5);
    *v = (int)(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255 + 0.5);
  }
  if (*u > 255) *u = 255;
  if (*v > 255) *v = 255;
  if (*u < 0) *u = 0;
  if (*v < 0) *v = 0;
}

struct bit_writer {
  unsigned char *out;
  size_t at, capacity;
  uint32_t bits;
  int count;
};

static void put_byte(struct bit_writer *w, unsigned char byte) {
  if (w->at < w->capacity) w->out[w->at] = byte;
  w->at++;
}

// Entropy-coded bits, with the 0x00 that must follow every 0xff.
static void put_bits(struct bit_writer *w, uint32_t value, int count) {
  for (int i = count - 1; i >= 0; i--) {
    w->bits = (w->bits << 1) | ((value >> i) & 1);
    if (++w->count < 8) continue;
    put_byte(w, (unsigned char)w->bits);
    if ((w->bits & 0xff) == 0xff) put_byte(w, 0);
    w->bits = 0;
    w->count = 0;
  }
}

static void put_segment(struct bit_writer *w, const unsigned char *bytes, size_t n) {
  for (size_t i = 0; i < n; i++) put_byte(w, bytes[i]);
}

// One 8x8 block of a flat picture: its DC difference with the standard
// luminance DC code, then end-of-block.
static void put_flat_block(struct bit_writer *w, int diff) {
  static const uint16_t codes[12] = {0x0, 0x2, 0x3, 0x4, 0x5, 0x6, 0xe, 0x1e, 0x3e, 0x7e, 0xfe, 0x1fe};
  static const uint8_t lengths[12] = {2, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9};
  int magnitude = diff < 0 ? -diff : diff, category = 0;
  while (magnitude >> category) category++;
  put_bits(w, codes[category], lengths[category]);
  if (category) put_bits(w, (uint32_t)(diff < 0 ? diff + (1 << category) - 1 : diff), category);
  put_bits(w, 0, 1);  // the one AC code: end of block
}

// A baseline 4:2:0 JPEG of one solid colour: with every coefficient but DC
// zero it takes a few bits a block, so it is made afresh for any size.
// Returns its length, or 0 if it does not fit.
static size_t make_jpeg(unsigned char *out, size_t capacity, uint32_t width, uint32_t height, uint32_t rgb) {
  struct bit_writer w = {out, 0, capacity, 0, 0};
  static const unsigned char start[] = {0xff, 0xd8};
  put_segment(&w, start, sizeof start);
  unsigned char quant[69] = {0xff, 0xdb, 0, 67, 0};
  memset(quant + 5, 1, 64);
  put_segment(&w, quant, sizeof quant);
  unsigned char frame[] = {0xff, 0xc0, 0, 17, 8, (unsigned char)(height >> 8), (unsigned char)height,
                           (unsigned char)(width >> 8), (unsigned char)width, 3, 1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0};
  put_segment(&w, frame, sizeof frame);
  static const unsigned char tables[] = {0xff, 0xc4, 0, 49,
                                         // DC 0: the standard luminance table
                                         0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7,
                                         8, 9, 10, 11,
                                         // AC 0: end of block only
                                         0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00};
  put_segment(&w, tables, sizeof tables);
  static const unsigned char scan[] = {0xff, 0xda, 0, 12, 3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0};
  put_segment(&w, scan, sizeof scan);
  int y, u, v;
  rgb_to_yuv(rgb, 1, &y, &u, &v);
  int dc[3] = {8 * (y - 128), 8 * (u - 128), 8 * (v - 128)};
  uint32_t mcus = ((width + 15) / 16) * ((height + 15) / 16);
  for (uint32_t m = 0; m < mcus; m++) {
    for (int b = 0; b < 4; b++) put_flat_block(&w, m == 0 && b == 0 ? dc[0] : 0);
    put_flat_block(&w, m == 0 ? dc[1] : 0);
    put_flat_block(&w, m == 0 ? dc[2] : 0);
  }
  if (w.count) put_bits(&w, 0x7f, 8 - w.count);  // padded with ones
  static const unsigned char end[] = {0xff, 0xd9};
  put_segment(&w, end, sizeof end);
  return w.at <= capacity ? w.at : 0;
}

// Draws the node's picture in the stream's format; returns the bytes used.
static uint32_t draw_frame(unsigned char *out, const struct v4l2_pix_format *pix, uint32_t rgb) {
  uint32_t w = pix->width, h = pix->height;
  int y, u, v;
  rgb_to_yuv(rgb, 0, &y, &u, &v);
  switch (pix->pixelformat) {
    case V4L2_PIX_FMT_YUYV:
      for (uint32_t i = 0; i < pix->sizeimage; i += 4) {
        out[i] = (unsigned char)y, out[i + 1] = (unsigned char)u;
        out[i + 2] = (unsigned char)y, out[i + 3] = (unsigned char)v;
      }
      return pix->sizeimage;
    case V4L2_PIX_FMT_NV12:
      memset(out, y, (size_t)w * h);
      for (uint32_t i = w * h; i + 1 < pix->sizeimage; i += 2) out[i] = (unsigned char)u, out[i + 1] = (unsigned char)v;
      return pix->sizeimage;
    case V4L2_PIX_FMT_YUV420: {
      uint32_t chroma = (pix->sizeimage - w * h) / 2;
      memset(out, y, (size_t)w * h);
      memset(out + w * h, u, chroma);
      memset(out + w * h + chroma, v, chroma);
      return pix->sizeimage;
    }
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_XBGR32:
      for (uint32_t i = 0; i < pix->sizeimage; i += 4) {
        out[i] = rgb & 0xff, out[i + 1] = (rgb >> 8) & 0xff, out[i + 2] = (rgb >> 16) & 0xff, out[i + 3] = 0xff;
      }
      return pix->sizeimage;
    case V4L2_PIX_FMT_GREY:
      memset(out, y, pix->sizeimage);
      return pix->sizeimage;
    case V4L2_PIX_FMT_MJPEG:
      return (uint32_t)make_jpeg(out, pix->sizeimage, w, h, rgb);
  }
  memset(out, 0, pix->sizeimage);
  return pix->sizeimage;
}

// ---- streams ----

static struct stream *stream_of(int fd) {
  return fd >= 0 && fd < MAX_FDS ? fd_stream[fd] : NULL;
}

static void free_buffers(struct stream *s) {
  if (s->memory) munmap(s->memory, s->buffer_size * s->count);
  if (s->memfd >= 0) real_close(s->memfd);
  s->memory = NULL;
  s->memfd = -1;
  s->count = 0;
}

static void release_stream(struct stream *s) {
  if (--s->refs > 0) return;
  free_buffers(s);
  free(s);
}

// The node as the listing has it now, or null once it is gone; marks the stream gone then.
static int node_now(struct stream *s, struct node *out) {
  if (s->gone) return 0;
  struct config config;
  load_config(&config);
  const struct node *node = find_node(&config, s->name);
  if (!node || node->kind != s->kind) {
    s->gone = 1;
    return 0;
  }
  if (out) *out = *node;
  return 1;
}

static void set_timer(int fd, uint32_t fps, int streaming) {
  struct itimerspec when = {{0, 0}, {0, 0}};
  if (streaming) {
    long interval = 1000000000L / fps;
    when.it_interval.tv_sec = interval / 1000000000L;
    when.it_interval.tv_nsec = interval % 1000000000L;
    when.it_value = when.it_interval;
  } else {
    when.it_value.tv_nsec = 1;  // once, at once: wakes whoever waits for a frame
  }
  timerfd_settime(fd, 0, &when, NULL);
}

static struct buffer *oldest(struct stream *s, enum buffer_state state) {
  struct buffer *found = NULL;
  for (int i = 0; i < s->count; i++)
    if (s->buffers[i].state == state && (!found || s->buffers[i].order < found->order)) found = &s->buffers[i];
  return found;
}

// Takes the ticks of the frame clock: each one fills the oldest queued
// buffer, unless the camera stalls or no buffer waits (a frame dropped).
static void advance(struct stream *s, int fd) {
  if (!s->streaming || s->gone) return;
  uint64_t ticks = 0;
  if (read(fd, &ticks, sizeof ticks) != sizeof ticks || ticks == 0) return;
  struct node node;
  if (!node_now(s, &node)) return;
  if (node.stall) return;
  for (uint64_t t = 0; t < ticks; t++) {
    s->sequence++;
    struct buffer *b = oldest(s, BUFFER_QUEUED);
    if (!b) continue;
    // The format is fixed while buffers exist: only the colour can change.
    if (!b->drawn || b->rgb != node.rgb) {
      b->bytesused = draw_frame(s->memory + (b - s->buffers) * s->buffer_size, &s->format, node.rgb);
      b->drawn = 1;
      b->rgb = node.rgb;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    b->timestamp.tv_sec = now.tv_sec;
    b->timestamp.tv_usec = now.tv_nsec / 1000;
    b->sequence = s->sequence - 1;
    b->state = BUFFER_DONE;
    b->order = ++s->orders;
  }
}

static short poll_state(struct stream *s, short events) {
  if (s->gone) return POLLERR | POLLHUP | POLLPRI | (events & (POLLIN | POLLRDNORM));
  if (!s->streaming) return POLLERR;
  return oldest(s, BUFFER_DONE) ? events & (POLLIN | POLLRDNORM) : 0;
}

// ---- open, stat and close ----

// Returns 1 and sets *result when path names a fake node (or one that is gone).
static int open_fake(const char *path, int flags, int *result) {
  if (!path || strncmp(path, "/dev/", 5) != 0) return 0;
  struct config config;
  load_config(&config);
  if (!config.active) return 0;
  const struct node *node = find_node(&config, path + 5);
  if (!node) {
    pthread_mutex_lock(&lock);
    int gone = was_seen(path + 5);
    pthread_mutex_unlock(&lock);
    if (!gone) return 0;
    errno = ENOENT;
    *result = -1;
    return 1;
  }
  log_line("open", node->name);
  if (node->kind == KIND_NOOPEN || node->kind == KIND_PLAIN) {
    errno = node->kind == KIND_NOOPEN ? EACCES : ENOENT;
    *result = -1;
    return 1;
  }
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | ((flags & O_CLOEXEC) ? TFD_CLOEXEC : 0));
  if (fd < 0 || fd >= MAX_FDS) {
    if (fd >= 0) real_close(fd);
    errno = EMFILE;
    *result = -1;
    return 1;
  }
  struct stream *s = calloc(1, sizeof *s);
  if (!s) {
    real_close(fd);
    errno = ENOMEM;
    *result = -1;
    return 1;
  }
  s->refs = 1;
  s->memfd = -1;
  snprintf(s->name, sizeof s->name, "%s", node->name);
  s->kind = node->kind;
  s->nonblocking = (flags & O_NONBLOCK) != 0;
  s->fps = node->fps;
  int size_count;
  const struct size *sizes = sizes_of(node, node->formats[0], &size_count);
  s->format.pixelformat = node->formats[0];
  s->format.width = sizes[0].width;
  s->format.height = sizes[0].height;
  complete_format(&s->format);
  pthread_mutex_lock(&lock);
  fd_stream[fd] = s;
  pthread_mutex_unlock(&lock);
  *result = fd;
  return 1;
}

#define OPEN_WRAPPER(fn)                                                                         \
  int fn(const char *path, int flags, ...) {                                                     \
    int result;                                                                                  \
    if (open_fake(path, flags, &result)) return result;                                          \
    va_list args;                                                                                \
    va_start(args, flags);                                                                       \
    mode_t mode = (flags & (O_CREAT | __O_TMPFILE)) ? va_arg(args, mode_t) : 0;                  \
    va_end(args);                                                                                \
    return ((int (*)(const char *, int, ...))next_symbol(#fn))(path, flags, mode);               \
  }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

int __open_2(const char *path, int flags) {
  int result;
  if (open_fake(path, flags, &result)) return result;
  return ((int (*)(const char *, int))next_symbol("__open_2"))(path, flags);
}

int __open64_2(const char *path, int flags) {
  int result;
  if (open_fake(path, flags, &result)) return result;
  return ((int (*)(const char *, int))next_symbol("__open64_2"))(path, flags);
}

// v4l2src stats the path first and wants a character device there.
static int stat_fake(const char *path, struct stat *st, int *result) {
  if (!path || strncmp(path, "/dev/", 5) != 0) return 0;
  struct config config;
  load_config(&config);
  if (!config.active) return 0;
  const struct node *node = find_node(&config, path + 5);
  pthread_mutex_lock(&lock);
  int gone = !node && was_seen(path + 5);
  pthread_mutex_unlock(&lock);
  if (!node && !gone) return 0;
  if (!node || node->kind == KIND_PLAIN) {
    errno = ENOENT;
    *result = -1;
    return 1;
  }
  memset(st, 0, sizeof *st);
  st->st_mode = S_IFCHR | 0660;
  st->st_rdev = makedev(81, (unsigned)(node - config.nodes));
  st->st_nlink = 1;
  st->st_blksize = 4096;
  *result = 0;
  return 1;
}

#define STAT_WRAPPER(fn, type)                                                     \
  int fn(const char *path, struct type *st) {                                      \
    int result;                                                                    \
    if (stat_fake(path, (struct stat *)st, &result)) return result;                \
    return ((int (*)(const char *, struct type *))next_symbol(#fn))(path, st);     \
  }

STAT_WRAPPER(stat, stat)
STAT_WRAPPER(stat64, stat64)
STAT_WRAPPER(lstat, stat)
STAT_WRAPPER(lstat64, stat64)

static void close_fake(int fd) {
  pthread_mutex_lock(&lock);
  struct stream *s = stream_of(fd);
  if (s) {
    fd_stream[fd] = NULL;
    release_stream(s);
  }
  pthread_mutex_unlock(&lock);
}

int close(int fd) {
  if (stream_of(fd)) close_fake(fd);
  return real_close(fd);
}

static int dup_fake(int fd, int copy) {
  if (copy < 0 || copy >= MAX_FDS) return copy;
  pthread_mutex_lock(&lock);
  struct stream *s = stream_of(fd);
  if (s && copy != fd) {
    if (fd_stream[copy]) release_stream(fd_stream[copy]);
    s->refs++;
    fd_stream[copy] = s;
  }
  pthread_mutex_unlock(&lock);
  return copy;
}

int dup(int fd) {
  int copy = ((int (*)(int))next_symbol("dup"))(fd);
  return stream_of(fd) ? dup_fake(fd, copy) : copy;
}

int dup2(int fd, int target) {
  if (stream_of(target) && target != fd) close_fake(target);
  int copy = ((int (*)(int, int))next_symbol("dup2"))(fd, target);
  return stream_of(fd) ? dup_fake(fd, copy) : copy;
}

// ---- ioctl ----

static int fail(int error) {
  errno = error;
  return -1;
}

static int offers_format(const struct node *node, uint32_t fourcc) {
  for (int i = 0; i < node->format_count; i++)
    if (node->formats[i] == fourcc) return 1;
  return 0;
}

// What the camera makes of a format asked of it: the nearest size it has,
// and its first format for one it does not have, as drivers do.
static void adjust_format(const struct node *node, struct v4l2_pix_format *pix) {
  if (!offers_format(node, pix->pixelformat)) pix->pixelformat = node->formats[0];
  int count;
  const struct size *sizes = sizes_of(node, pix->pixelformat, &count);
  const struct size *best = &sizes[0];
  long best_distance = -1;
  for (int i = 0; i < count; i++) {
    long distance = labs((long)sizes[i].width - (long)pix->width) + labs((long)sizes[i].height - (long)pix->height);
    if (best_distance < 0 || distance < best_distance) best = &sizes[i], best_distance = distance;
  }
  pix->width = best->width;
  pix->height = best->height;
  complete_format(pix);
}

static int has_size(const struct node *node, uint32_t fourcc, uint32_t width, uint32_t height) {
  int count;
  const struct size *sizes = sizes_of(node, fourcc, &count);
  for (int i = 0; i < count; i++)
    if (sizes[i].width == width && sizes[i].height == height) return 1;
  return 0;
}

static void fill_buffer_info(const struct stream *s, int index, struct v4l2_buffer *out) {
  const struct buffer *b = &s->buffers[index];
  uint32_t type = out->type;
  memset(out, 0, sizeof *out);
  out->index = (uint32_t)index;
  out->type = type;
  out->memory = V4L2_MEMORY_MMAP;
  out->m.offset = (uint32_t)(index * s->buffer_size);
  out->length = s->format.sizeimage;
  out->bytesused = b->state == BUFFER_DONE || b->bytesused ? b->bytesused : 0;
  out->field = V4L2_FIELD_NONE;
  out->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
  if (b->state == BUFFER_QUEUED) out->flags |= V4L2_BUF_FLAG_QUEUED;
  if (b->state == BUFFER_DONE) out->flags |= V4L2_BUF_FLAG_DONE;
  out->timestamp = b->timestamp;
  out->sequence = b->sequence;
}

static int request_buffers(struct stream *s, struct v4l2_requestbuffers *req) {
  if (req->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || req->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
  if (s->streaming) return fail(EBUSY);
  free_buffers(s);
  memset(s->buffers, 0, sizeof s->buffers);
  req->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
  memset(req->reserved, 0, sizeof req->reserved);
  if (req->count == 0) return 0;
  uint32_t count = req->count < 2 ? 2 : req->count > MAX_BUFFERS ? MAX_BUFFERS : req->count;
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  size_t spacing = (s->format.sizeimage + page - 1) / page * page;
  int memfd = memfd_create("v4l2shim-buffers", MFD_CLOEXEC);
  if (memfd < 0) return fail(ENOMEM);
  if (ftruncate(memfd, (off_t)(spacing * count)) < 0) {
    real_close(memfd);
    return fail(ENOMEM);
  }
  void *memory = REAL(mmap_fn, mmap)(NULL, spacing * count, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (memory == MAP_FAILED) {
    real_close(memfd);
    return fail(ENOMEM);
  }
  s->memfd = memfd;
  s->memory = memory;
  s->buffer_size = spacing;
  s->count = (int)count;
  req->count = count;
  return 0;
}

static int set_streaming(struct stream *s, int fd, int on) {
  if (on) {
    if (!s->count) return fail(EINVAL);
    if (s->streaming) return 0;
    s->streaming = 1;
    s->sequence = 0;
    set_timer(fd, s->fps, 1);
    char line[160];
    snprintf(line, sizeof line, "streamon /dev/%s %.4s %ux%u\n", s->name, (const char *)&s->format.pixelformat,
             s->format.width, s->format.height);
    log_text(line);
    return 0;
  }
  // Every buffer goes back to the caller, queued or done alike.
  for (int i = 0; i < s->count; i++) s->buffers[i].state = BUFFER_DEQUEUED;
  if (s->streaming) {
    s->streaming = 0;
    set_timer(fd, s->fps, 0);
    log_line("streamoff", s->name);
  }
  return 0;
}

// Waits for a frame outside the lock, holding the stream meanwhile: 1 when
// woken, 0 when the wait failed, -1 when the stream was closed meanwhile.
static int wait_for_tick(struct stream *s, int fd) {
  struct pollfd one = {fd, POLLIN, 0};
  s->refs++;
  pthread_mutex_unlock(&lock);
  int result = real_ppoll(&one, 1, NULL, NULL);
  int error = errno;
  pthread_mutex_lock(&lock);
  int closed = s->refs == 1;
  release_stream(s);
  errno = error;
  return closed ? -1 : result >= 0 || error == EINTR;
}

static int dequeue(struct stream *s, int fd, struct v4l2_buffer *out) {
  if (out->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || out->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
  for (;;) {
    if (s->gone) return fail(ENODEV);
    if (!s->streaming) return fail(EINVAL);
    advance(s, fd);
    if (s->gone) return fail(ENODEV);
    struct buffer *b = oldest(s, BUFFER_DONE);
    if (b) {
      b->state = BUFFER_DEQUEUED;
      fill_buffer_info(s, (int)(b - s->buffers), out);
      return 0;
    }
    if (s->nonblocking) return fail(EAGAIN);
    int woken = wait_for_tick(s, fd);
    if (woken < 0) return fail(EBADF);
    if (!woken) return -1;
  }
}

static int camera_ioctl(struct stream *s, int fd, unsigned long request, void *arg) {
  struct node node;
  // A stream keeps the format it was given; the listing says what the camera offers now.
  if (!node_now(s, &node)) return fail(ENODEV);
  switch (request) {
    case VIDIOC_QUERYCAP: {
      struct v4l2_capability *caps = arg;
      memset(caps, 0, sizeof *caps);
      snprintf((char *)caps->driver, sizeof caps->driver, "v4l2shim");
      snprintf((char *)caps->card, sizeof caps->card, "%.31s", s->name);
      snprintf((char *)caps->bus_info, sizeof caps->bus_info, "platform:v4l2shim-%.12s", s->name);
      caps->version = (6 << 16) | (1 << 8);
      caps->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
      caps->capabilities = caps->device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      struct v4l2_fmtdesc *desc = arg;
      if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc->index >= (uint32_t)node.format_count) return fail(EINVAL);
      uint32_t index = desc->index, type = desc->type;
      memset(desc, 0, sizeof *desc);
      desc->index = index;
      desc->type = type;
      desc->pixelformat = node.formats[index];
      if (desc->pixelformat == V4L2_PIX_FMT_MJPEG) desc->flags = V4L2_FMT_FLAG_COMPRESSED;
      describe_format(desc->pixelformat, (char *)desc->description, sizeof desc->description);
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      struct v4l2_frmsizeenum *sizes = arg;
      int count;
      const struct size *offered = sizes_of(&node, sizes->pixel_format, &count);
      if (!offers_format(&node, sizes->pixel_format) || sizes->index >= (uint32_t)count) return fail(EINVAL);
      sizes->type = V4L2_FRMSIZE_TYPE_DISCRETE;
      sizes->discrete.width = offered[sizes->index].width;
      sizes->discrete.height = offered[sizes->index].height;
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      struct v4l2_frmivalenum *intervals = arg;
      if (!offers_format(&node, intervals->pixel_format) || intervals->index != 0 ||
          !has_size(&node, intervals->pixel_format, intervals->width, intervals->height))
        return fail(EINVAL);
      intervals->type = V4L2_FRMIVAL_TYPE_DISCRETE;
      intervals->discrete.numerator = 1;
      intervals->discrete.denominator = node.fps;
      return 0;
    }
    case VIDIOC_G_FMT: {
      struct v4l2_format *format = arg;
      if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      format->fmt.pix = s->format;
      return 0;
    }
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
      struct v4l2_format *format = arg;
      if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      if (request == VIDIOC_S_FMT && (s->streaming || s->count)) return fail(EBUSY);
      adjust_format(&node, &format->fmt.pix);
      if (request == VIDIOC_S_FMT) s->format = format->fmt.pix;
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      struct v4l2_streamparm *parm = arg;
      if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      // The one rate the camera has, whatever was asked.
      memset(&parm->parm.capture, 0, sizeof parm->parm.capture);
      parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      parm->parm.capture.timeperframe.numerator = 1;
      parm->parm.capture.timeperframe.denominator = node.fps;
      parm->parm.capture.readbuffers = 0;
      if (request == VIDIOC_S_PARM) s->fps = node.fps;
      return 0;
    }
    case VIDIOC_ENUMINPUT: {
      struct v4l2_input *input = arg;
      if (input->index != 0) return fail(EINVAL);
      memset(input, 0, sizeof *input);
      snprintf((char *)input->name, sizeof input->name, "Camera 1");
      input->type = V4L2_INPUT_TYPE_CAMERA;
      return 0;
    }
    case VIDIOC_G_INPUT:
      *(int *)arg = 0;
      return 0;
    case VIDIOC_S_INPUT:
      return *(int *)arg == 0 ? 0 : fail(EINVAL);
    case VIDIOC_CROPCAP: {
      struct v4l2_cropcap *crop = arg;
      if (crop->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      struct v4l2_rect full = {0, 0, s->format.width, s->format.height};
      crop->bounds = crop->defrect = full;
      crop->pixelaspect.numerator = crop->pixelaspect.denominator = 1;
      return 0;
    }
    case VIDIOC_G_SELECTION: {
      struct v4l2_selection *selection = arg;
      if (selection->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      if (selection->target != V4L2_SEL_TGT_CROP && selection->target != V4L2_SEL_TGT_CROP_DEFAULT &&
          selection->target != V4L2_SEL_TGT_CROP_BOUNDS)
        return fail(EINVAL);
      selection->r = (struct v4l2_rect){0, 0, s->format.width, s->format.height};
      return 0;
    }
    // No controls at all.
    case VIDIOC_QUERYCTRL:
    case VIDIOC_QUERY_EXT_CTRL:
    case VIDIOC_QUERYMENU:
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL:
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS:
      return fail(EINVAL);
    case VIDIOC_REQBUFS:
      return request_buffers(s, arg);
    case VIDIOC_QUERYBUF: {
      struct v4l2_buffer *buffer = arg;
      if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->index >= (uint32_t)s->count) return fail(EINVAL);
      fill_buffer_info(s, (int)buffer->index, buffer);
      return 0;
    }
    case VIDIOC_QBUF: {
      struct v4l2_buffer *buffer = arg;
      if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->memory != V4L2_MEMORY_MMAP ||
          buffer->index >= (uint32_t)s->count || s->buffers[buffer->index].state != BUFFER_DEQUEUED)
        return fail(EINVAL);
      struct buffer *b = &s->buffers[buffer->index];
      b->state = BUFFER_QUEUED;
      b->order = ++s->orders;
      fill_buffer_info(s, (int)buffer->index, buffer);
      return 0;
    }
    case VIDIOC_DQBUF:
      return dequeue(s, fd, arg);
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
      if (*(int *)arg != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      return set_streaming(s, fd, request == VIDIOC_STREAMON);
    // What v4l2src asks and a plain webcam lacks: analogue standards, a
    // settable crop, events, buffer export and buffers made one by one.
    case VIDIOC_ENUMSTD:
    case VIDIOC_G_STD:
    case VIDIOC_S_STD:
    case VIDIOC_S_SELECTION:
    case VIDIOC_S_CROP:
    case VIDIOC_G_CROP:
    case VIDIOC_SUBSCRIBE_EVENT:
    case VIDIOC_UNSUBSCRIBE_EVENT:
    case VIDIOC_DQEVENT:
    case VIDIOC_EXPBUF:
    case VIDIOC_CREATE_BUFS:
    case VIDIOC_PREPARE_BUF:
      return fail(ENOTTY);
  }
  char line[160];
  snprintf(line, sizeof line, "unknown ioctl /dev/%s 0x%lx\n", s->name, request);
  log_text(line);
  return fail(ENOTTY);
}

// The nodes that only answer VIDIOC_QUERYCAP.
static int query_only_ioctl(struct stream *s, unsigned long request, void *arg) {
  if (request != VIDIOC_QUERYCAP) return fail(ENOTTY);
  if (s->kind == KIND_NOQUERY) return fail(ENOTTY);
  struct v4l2_capability *caps = arg;
  memset(caps, 0, sizeof *caps);
  snprintf((char *)caps->driver, sizeof caps->driver, "v4l2shim");
  snprintf((char *)caps->card, sizeof caps->card, "%.31s", s->name);
  unsigned device = s->kind == KIND_MPLANE ? V4L2_CAP_VIDEO_CAPTURE_MPLANE : V4L2_CAP_VIDEO_OUTPUT;
  caps->capabilities = device | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
  caps->device_caps = device | V4L2_CAP_STREAMING;
  return 0;
}

// Looked up again under the lock: another thread may have closed it.
static int fake_ioctl(int fd, unsigned long request, void *arg) {
  pthread_mutex_lock(&lock);
  struct stream *s = stream_of(fd);
  if (s && request == VIDIOC_QUERYCAP) log_line("querycap", s->name);
  int result = !s                       ? fail(EBADF)
               : s->kind == KIND_CAPTURE ? camera_ioctl(s, fd, request, arg)
                                         : query_only_ioctl(s, request, arg);
  int error = errno;
  pthread_mutex_unlock(&lock);
  errno = error;
  return result;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void *arg = va_arg(args, void *);
  va_end(args);
  if (stream_of(fd)) return fake_ioctl(fd, request, arg);
  return ((int (*)(int, unsigned long, void *))next_symbol("ioctl"))(fd, request, arg);
}

// ---- mmap ----

static void *fake_mmap(int fd, void *addr, size_t length, int prot, int flags, off_t offset) {
  pthread_mutex_lock(&lock);
  struct stream *s = stream_of(fd);
  void *result = MAP_FAILED;
  int error = EINVAL;
  if (!s) {
    error = EBADF;
  } else if (s->gone) {
    error = ENODEV;
  } else if (s->count && s->buffer_size && offset >= 0 && offset % (off_t)s->buffer_size == 0 &&
             offset / (off_t)s->buffer_size < s->count && length <= s->buffer_size && (flags & MAP_SHARED)) {
    result = REAL(mmap_fn, mmap)(addr, length, prot, flags, s->memfd, offset);
    error = errno;
  }
  pthread_mutex_unlock(&lock);
  errno = error;
  return result;
}

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (stream_of(fd)) return fake_mmap(fd, addr, length, prot, flags, offset);
  return REAL(mmap_fn, mmap)(addr, length, prot, flags, fd, offset);
}

void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off64_t offset) {
  if (stream_of(fd)) return fake_mmap(fd, addr, length, prot, flags, offset);
  return ((void *(*)(void *, size_t, int, int, int, off64_t))next_symbol("mmap64"))(addr, length, prot, flags, fd,
                                                                                       offset);
}

// ---- poll ----

static int64_t now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

// Takes the ticks of every fake descriptor in the set and says which are
// ready; *fake tells whether there was any.
static int fake_states(struct pollfd *fds, nfds_t n, short *states, int *fake) {
  int ready = 0;
  *fake = 0;
  pthread_mutex_lock(&lock);
  for (nfds_t i = 0; i < n; i++) {
    struct stream *s = stream_of(fds[i].fd);
    states[i] = 0;
    if (!s || s->kind != KIND_CAPTURE) continue;
    *fake = 1;
    advance(s, fds[i].fd);
    if (s->streaming && !s->gone) node_now(s, NULL);
    states[i] = poll_state(s, fds[i].events);
    ready += states[i] != 0;
  }
  pthread_mutex_unlock(&lock);
  return ready;
}

// The real poll, with the fake descriptors' answers put in; the count of
// descriptors with anything to report.
static int merge(struct pollfd *fds, nfds_t n, const short *states) {
  int count = 0;
  for (nfds_t i = 0; i < n; i++) {
    if (stream_of(fds[i].fd) && stream_of(fds[i].fd)->kind == KIND_CAPTURE) {
      fds[i].revents = states[i];
      // Whoever reports the error reads errno: let it name the cause.
      if (states[i] & POLLHUP) errno = ENODEV;
    }
    count += fds[i].revents != 0;
  }
  return count;
}

static int fake_ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask) {
  short small[16];
  short *states = n <= 16 ? small : malloc(n * sizeof *states);
  if (!states) return fail(ENOMEM);
  int64_t deadline = timeout ? now_ns() + (int64_t)timeout->tv_sec * 1000000000 + timeout->tv_nsec : -1;
  int fake = 0, result;
  for (;;) {
    int ready = fake_states(fds, n, states, &fake);
    struct timespec wait = {0, 0};
    if (!ready && deadline >= 0) {
      int64_t left = deadline - now_ns();
      if (left < 0) left = 0;
      wait.tv_sec = left / 1000000000;
      wait.tv_nsec = left % 1000000000;
    }
    result = real_ppoll(fds, n, ready || deadline >= 0 ? &wait : NULL, mask);
    if (result < 0) break;
    if (!ready && result > 0) fake_states(fds, n, states, &fake);  // a tick: a frame, or a stall slept through
    result = merge(fds, n, states);
    if (result > 0 || ready || (deadline >= 0 && now_ns() >= deadline)) break;
  }
  int error = errno;
  if (states != small) free(states);
  errno = error;
  return result;
}

static int has_fake(const struct pollfd *fds, nfds_t n) {
  for (nfds_t i = 0; i < n; i++) {
    struct stream *s = stream_of(fds[i].fd);
    if (s && s->kind == KIND_CAPTURE) return 1;
  }
  return 0;
}

int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask) {
  if (!has_fake(fds, n)) return real_ppoll(fds, n, timeout, mask);
  return fake_ppoll(fds, n, timeout, mask);
}

int poll(struct pollfd *fds, nfds_t n, int timeout) {
  if (!has_fake(fds, n)) return ((int (*)(struct pollfd *, nfds_t, int))next_symbol("poll"))(fds, n, timeout);
  struct timespec wait = {timeout / 1000, (timeout % 1000) * 1000000L};
  return fake_ppoll(fds, n, timeout < 0 ? NULL : &wait, NULL);
}

int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t size) {
  (void)size;
  return poll(fds, n, timeout);
}

int __ppoll_chk(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask, size_t size) {
  (void)size;
  return ppoll(fds, n, timeout, mask);
}

// ---- libv4l2's way in ----

long syscall(long number, ...) {
  va_list args;
  va_start(args, number);
  long a[6];
  for (int i = 0; i < 6; i++) a[i] = va_arg(args, long);
  va_end(args);
  struct stream *s = NULL;
  if (number == SYS_ioctl || number == SYS_close) s = stream_of((int)a[0]);
  if (number == SYS_mmap) s = stream_of((int)a[4]);
  if (s && number == SYS_ioctl) return fake_ioctl((int)a[0], (unsigned long)a[1], (void *)a[2]);
  if (s && number == SYS_mmap) return (long)fake_mmap((int)a[4], (void *)a[0], (size_t)a[1], (int)a[2], (int)a[3], (off_t)a[5]);
  if (s && number == SYS_close) return close((int)a[0]);
  return ((long (*)(long, ...))next_symbol("syscall"))(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

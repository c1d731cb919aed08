// lensframe: a camera viewer in a black 640x720 toplevel.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "display.h"
#include "loop.h"
#include "pipeline.h"
#include "running.h"
#include "shellclient/shell_client.h"
#include "shellclient/text.h"
#include "window.h"

// Written by the interrupt handler so that the loop wakes whatever the
// compositor does (libwayland would resume its own wait after EINTR).
static int interrupt_pipe[2] = {-1, -1};

static void handle_sigint(int signum, siginfo_t *info, void *context) {
  (void)signum, (void)info, (void)context;
  int saved = errno;
  running = 0;
  ssize_t written = write(interrupt_pipe[1], "", 1);
  (void)written;  // a full pipe already wakes the loop
  errno = saved;
}

// Does nothing: a reader of our output that goes away (lensframe | head)
// must not end us, and a write that fails just drops its line. A handler
// rather than SIG_IGN, so that programs GStreamer starts get the default back.
static void handle_sigpipe(int signum) { (void)signum; }

static void install_sigint_handler(void) {
  if (pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    fprintf(stderr, "Cannot create the interrupt pipe: %s\n", strerror(errno));
    exit(1);
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = handle_sigint;
  sigemptyset(&action.sa_mask);
  // Once only: a second interrupt takes the default action and ends the process.
  action.sa_flags = SA_RESETHAND | SA_SIGINFO;
  sigaction(SIGINT, &action, nullptr);
}

// GStreamer sees only the program name and a fixed debug level, never our
// command line. gst_init may drop entries from the array, so the strings are
// also kept here to be released at the end.
struct gst_args {
  int argc;
  char **argv;
  char *strings[2];
};

static void build_gst_args(struct gst_args *args, const char *program) {
  args->argc = 2;
  args->argv = static_cast<char **>(calloc(2, sizeof *args->argv));
  args->strings[0] = strdup(program);
  args->strings[1] = strdup("--gst-debug-level=2");
  if (!args->argv || !args->strings[0] || !args->strings[1]) {
    fprintf(stderr, "out of memory\n");
    exit(1);
  }
  args->argv[0] = args->strings[0];
  args->argv[1] = args->strings[1];
}

static void release_gst_args(struct gst_args *args) {
  free(args->argv);
  args->argv = nullptr;
  free(args->strings[0]);
  free(args->strings[1]);
}

// Kept for the whole run and never destroyed; reachable, so no leak checker counts it.
static ShellClient *shell;

int main(int argc, char **argv) {
  static const char app_id[] = "lensframe";
  signal(SIGPIPE, handle_sigpipe);

  if (argc > 1 && strcmp(argv[1], "float") == 0) {
    shell = new ShellClient();
    // Answered or given up before the window exists; either way it is shown.
    shell->set_timeout(shellclient::kPlacementTimeout);
    grpc::Status status;
    if (!shell->SetAppFloat(app_id, 30, 400, &status))
      fprintf(stderr, "placement request SetAppFloat failed: %s\n", shellclient::DescribeStatus(status).c_str());
  }
  install_sigint_handler();

  struct gst_args gst;
  build_gst_args(&gst, argv[0]);
  setbuf(stdout, nullptr);
  gst_init(&gst.argc, &gst.argv);

  struct bus_context *context = create_bus_context();
  if (!context) return 1;
  struct display *display = create_display(interrupt_pipe[0]);
  if (!display) {
    destroy_bus_context(context);  // no pipeline yet
    // Null with `running` cleared: interrupted while the compositor kept us waiting.
    return running ? -1 : 0;
  }

  // Built once the compositor has said which formats it takes, so that the
  // camera's picture is converted only where it must be. A pipeline that
  // cannot be built is a failure like any other: the window still comes up,
  // and the loop's restart step builds what follows.
  set_sink_formats(&context->source, display->shm_formats, display->n_shm_formats);
  context->pipeline = create_pipeline(&context->source);
  if (!context->pipeline) note_pipeline_failure(context, nullptr);

  struct window *window = create_window(display, 640, 720, app_id);
  if (!window) {
    // Missing globals were reported by create_window; otherwise it ran out of memory.
    bool missing_globals = !display->compositor || !display->wm_base;
    destroy_bus_context(context);
    destroy_display(display);
    if (missing_globals) return -1;
    release_gst_args(&gst);
    return 1;
  }
  context->window = window;
  // The sink's threads may meet a failed connection before the loop runs.
  watch_wayland_log();
  wl_surface_damage(window->surface, 0, 0, window->geometry.width, window->geometry.height);

  if (context->pipeline) {
    hook_up_pipeline(context);
    printf("gstreamer pipeline running\n");
  }

  int result = run_loop(display, context, interrupt_pipe[0]);
  if (window->failed) result = -1;

  // A pipeline that does not stop may still use the window and the
  // connection: then nothing is released, and the process leaves without it.
  if (!stop_pipeline(context)) {
    // After a lost connection the line that named it stays the only one: a
    // sink that cannot let go of a dead connection is no news.
    if (result >= 0) fprintf(stderr, "The video pipeline did not stop; leaving without it\n");
    _exit(result < 0 ? 255 : result);
  }
  destroy_bus_context(context);
  destroy_window(window);
  destroy_display(display);
  release_gst_args(&gst);
  return result;
}

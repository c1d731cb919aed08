#pragma once

// The video pipeline: source selection, the bus sync handler that binds the
// sink to the viewer's window, the restart after a failure and the teardown.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include <gst/gst.h>
#include <gst/video/videooverlay.h>

struct window;

struct bus_context {
  struct window *window;
  GstElement *pipeline;
  GstVideoOverlay *overlay;
};

// Set by the bus sync handler on any error; read on the main thread.
extern std::atomic<bool> pipeline_failed;
// Set when the still-image description is chosen; main thread only.
extern bool still_image_chosen;
// Errors reported so far; a rebuild is due only for one that came after the last rebuild.
extern std::atomic<unsigned> pipeline_error_count;

const char *find_capture_device(void);
// On failure releases the array *argv points to (not its strings), sets *argv
// to null so that nobody releases it again, and returns null.
GstElement *create_pipeline(int *argc, char ***argv);
GstBusSyncReply bus_sync_handler(GstBus *bus, GstMessage *message, gpointer user_data);

// Installs the sync handler on the context's pipeline and sets it PLAYING.
void hook_up_pipeline(struct bus_context *context);
// After each dispatch: rebuilds a failed pipeline when a rebuild is due (once
// per new error, at most once a second). A rebuild that yields nothing leaves
// the context's pipeline null and the loop runs on without one.
void restart_pipeline_if_failed(struct bus_context *context, int *argc, char ***argv);
// Sets the pipeline to NULL and releases it (nothing when there is none).
void stop_pipeline(struct bus_context *context);

// The still picture is scaled into these bounds (the window's size when it is
// built; 640x720 until set). Ignores sizes that are not positive.
void set_still_picture_bounds(int32_t width, int32_t height);
// snprintf's result for the still-picture description reading DIR/still-image.jpg.
int format_still_picture_description(char *out, size_t size, const char *dir);
// Stops the source and decoder of a still-picture pipeline once imagefreeze
// holds its frame, so that only the scaled frame stays in memory.
void stop_decoding_once_frozen(GstElement *pipeline);

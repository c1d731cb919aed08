#pragma once

// Which video source the viewer plays, and building its pipeline: the
// camera, the PipeWire stream, or the still picture after a failure.

#include <stdint.h>

#include <atomic>

#include <gst/gst.h>

#include "camera.h"

// Set by the bus sync handler on any error, and for every other failure
// the viewer counts; read on the main thread.
extern std::atomic<bool> pipeline_failed;
// Set when the still-image description is chosen; main thread only.
extern bool still_image_chosen;

// What building a pipeline needs besides the environment and the two flags,
// kept from one build to the next.
struct source_settings {
  int32_t still_width, still_height;  // the still picture is scaled into these: the window's size
  unsigned reported;                  // what has been named once already (kReportedWidth, ...)
  struct sink_formats sink;           // what the compositor takes without conversion
  int32_t announced_width, announced_height;  // the camera size last said to be the nearest
};

constexpr unsigned kReportedWidth = 1, kReportedHeight = 2, kReportedSize = 4, kReportedFormats = 8;

// 640x720 bounds, nothing reported yet, a compositor taking XRGB8888 and ARGB8888.
void init_source_settings(struct source_settings *settings);
// The compositor's wl_shm formats, once it is connected.
void set_sink_formats(struct source_settings *settings, const uint32_t *shm_formats, int n);

// Whether ENABLE_V4L2_PATH asks for the camera.
bool camera_selected(void);
const char *find_capture_device(void);
// Prints the description and builds it; null (after printing why) when it
// cannot be built. A bad width or height is named once per settings record.
GstElement *create_pipeline(struct source_settings *settings);

// snprintf's result for the still-picture description reading DIR/still-image.jpg,
// scaled into width x height.
int format_still_picture_description(char *out, size_t size, const char *dir, int32_t width, int32_t height);
// Stops the source and decoder of a still-picture pipeline once imagefreeze
// holds its frame, so that only the scaled frame stays in memory.
void stop_decoding_once_frozen(GstElement *pipeline);

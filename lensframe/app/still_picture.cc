// The still picture: its description, and the decoder stopped once the
// picture is frozen.

#include "gst_iterate.h"
#include "source.h"

#include <malloc.h>
#include <stdio.h>

#include <initializer_list>

namespace {

/* Scaled once, before imagefreeze, into the window's size (never up: the
 * compositor does that for free), so a picture of any size costs what a
 * window-sized one does. Converted after imagefreeze, because waylandsink on
 * 1.22 cannot configure its pool for a conversion in front of imagefreeze.
 * BGRx is opaque, so the compositor copies the picture instead of blending
 * it. At frame rate 0/1 imagefreeze sends the frame once and ends the stream:
 * the surface keeps it, and the sink moves it to a new render rectangle on
 * its own, so 25 fresh buffers a second would show nothing new. */
const char kStillImageFormat[] =
    "filesrc location=%s/still-image.jpg ! decodebin ! videoscale ! "
    "video/x-raw,width=[1,%d],height=[1,%d],pixel-aspect-ratio=1/1 ! imagefreeze ! "
    "videoconvert ! video/x-raw,format=BGRx,framerate=0/1 ! waylandsink";

bool stop_element(GstElement *element, gpointer data) {
  (void)data;
  // Locked, so that the pipeline's own state changes leave it stopped.
  gst_element_set_locked_state(element, TRUE);
  gst_element_set_state(element, GST_STATE_NULL);
  return true;
}

// Runs on GStreamer's thread pool: the elements before imagefreeze cannot be
// stopped from their own streaming thread.
void stop_decoding(GstElement *pipeline, gpointer user_data) {
  (void)user_data;
  // Source first, so nothing is pushed into a decoder that is stopping.
  for (const char *factory : {"filesrc", "decodebin"})
    for_each_element(gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), factory), stop_element, nullptr);
  // The decoder's scratch memory went back to the allocator of its thread,
  // which would keep it; give it back to the system.
  malloc_trim(0);
}

// End of stream into imagefreeze: it holds the one scaled frame it repeats,
// and the decoder would otherwise keep its full-size buffers pooled for good.
GstPadProbeReturn on_freeze_input(GstPad *pad, GstPadProbeInfo *info, gpointer user_data) {
  (void)pad;
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
  gst_element_call_async(GST_ELEMENT(user_data), stop_decoding, nullptr, nullptr);
  return GST_PAD_PROBE_REMOVE;
}

// The first imagefreeze gets the probe.
bool watch_freeze_input(GstElement *freeze, gpointer pipeline) {
  GstPad *sink = gst_element_get_static_pad(freeze, "sink");
  // The pipeline owns the pad, so it outlives every call of the probe.
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_freeze_input, pipeline, nullptr);
  gst_object_unref(sink);
  return false;
}

}  // namespace

int format_still_picture_description(char *out, size_t size, const char *dir, int32_t width, int32_t height) {
  return snprintf(out, size, kStillImageFormat, dir, width, height);
}

void stop_decoding_once_frozen(GstElement *pipeline) {
  for_each_element(gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), "imagefreeze"), watch_freeze_input,
                   pipeline);
}

// Placeholder until the pipeline code lands: a pipeline that plays nothing.
#include "pipeline.h"

std::atomic<bool> pipeline_failed{false};
bool still_image_chosen = false;

const char *find_capture_device(void) { return nullptr; }

GstElement *create_pipeline(int *, char ***) { return gst_parse_launch("fakesrc ! fakesink", nullptr); }

GstBusSyncReply bus_sync_handler(GstBus *, GstMessage *, gpointer) { return GST_BUS_PASS; }

void hook_up_pipeline(struct bus_context *context) {
  if (context->pipeline) gst_element_set_state(context->pipeline, GST_STATE_PLAYING);
}

void restart_pipeline_if_failed(struct bus_context *, int *, char ***) {}

void stop_pipeline(struct bus_context *context) {
  if (!context->pipeline) return;
  gst_element_set_state(context->pipeline, GST_STATE_NULL);
  gst_object_unref(context->pipeline);
  context->pipeline = nullptr;
}

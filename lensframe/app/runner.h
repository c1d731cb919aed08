#pragma once

// State changes of pipelines happen here, never on the main thread: a source
// may hold its way to PLAYING for half a minute (pipewiresrc with no stream
// to link to), and stopping it may take as long.

#include <gst/gst.h>

struct runner;

// Takes a reference to the pipeline and sets it PLAYING on a thread of its own.
struct runner *start_runner(GstElement *pipeline);
// Asks the runner to stop: once its start has returned, its thread sets the
// pipeline to NULL, drops the reference and ends. The runner is gone after this.
void retire_runner(struct runner *runner);
// Waits until every runner has ended, at most `timeout` microseconds. A
// runner still inside its start is not waited for. False if any is left.
bool wait_for_runners(gint64 timeout);

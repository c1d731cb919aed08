#pragma once

// State changes of pipelines happen here, never on the main thread: a source
// may hold its way to PLAYING for half a minute (pipewiresrc with no stream
// to link to).

#include <gst/gst.h>

// The threads of one viewer's pipelines. Each thread holds the record too,
// so it lasts until both its owner and the last thread have let go.
struct runners;
struct runner;

struct runners *create_runners(void);
void destroy_runners(struct runners *runners);

// Takes a reference to the pipeline and sets it PLAYING on a thread of its own.
struct runner *start_runner(struct runners *runners, GstElement *pipeline);
// Asks the runner to stop: once its start has returned, its thread sets the
// pipeline to NULL, drops the reference and ends. A start still under way is
// cut short: the pipeline's sources are flushed. The runner is gone after this.
void retire_runner(struct runner *runner);
// Waits until every runner has ended, at most `timeout` microseconds, asking
// starts still under way again to give up. False if any is left.
bool wait_for_runners(struct runners *runners, gint64 timeout);

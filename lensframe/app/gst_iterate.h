#pragma once

// Walking a bin's elements, for whichever part of the viewer needs it.

#include <gst/gst.h>

// Calls `fn` on each element `elements` yields, then frees the iterator; a
// bin that changes meanwhile is walked again from the start. Stops early
// when `fn` returns false.
void for_each_element(GstIterator *elements, bool (*fn)(GstElement *element, gpointer data), gpointer data);

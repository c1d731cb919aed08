/*
 * One GValue lends each element to the callback in turn; after a resync, elements already visited
 * are passed again.
 */
#include "gst_iterate.h"

void for_each_element(GstIterator *elements, bool (*fn)(GstElement *element, gpointer data), gpointer data) {
  if (!elements) return;
  GValue item = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(elements, &item)) {
      case GST_ITERATOR_OK:
        more = fn(GST_ELEMENT(g_value_get_object(&item)), data);
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(elements);
        break;
      default:
        more = false;
    }
  }
  // An iterator that yielded nothing has left the item without a type.
  if (G_IS_VALUE(&item)) g_value_unset(&item);
  gst_iterator_free(elements);
}

// RAII owners for the GLib, GObject and libsoup handles the real-time client holds, so that no
// exit path has to remember a free. Each owner frees on whatever thread it is destroyed; the
// classes that hold them say on which thread that is.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace belvane::rtc {

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct CharFree {
  void operator()(gchar* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, CharFree>;

// Detaches the source from its context as well as dropping the reference.
struct SourceDestroy {
  void operator()(GSource* s) const {
    if (s == nullptr) return;
    g_source_destroy(s);
    g_source_unref(s);
  }
};
using GSourcePtr = std::unique_ptr<GSource, SourceDestroy>;

struct BytesUnref {
  void operator()(GBytes* b) const {
    if (b != nullptr) g_bytes_unref(b);
  }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

}  // namespace belvane::rtc

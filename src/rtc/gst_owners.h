// RAII owners for the GStreamer handles a peer connection holds (the GLib ones are in owners.h).
#pragma once

// webrtcbin's library is marked unstable; 1.22 is what we build against.
#define GST_USE_UNSTABLE_API

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <memory>

#include "rtc/owners.h"

namespace belvane::rtc {

struct PromiseUnref {
  void operator()(GstPromise* p) const {
    if (p != nullptr) gst_promise_unref(p);
  }
};
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;

struct DescFree {
  void operator()(GstWebRTCSessionDescription* d) const {
    if (d != nullptr) gst_webrtc_session_description_free(d);
  }
};
using DescPtr = std::unique_ptr<GstWebRTCSessionDescription, DescFree>;

struct CapsUnref {
  void operator()(GstCaps* c) const {
    if (c != nullptr) gst_caps_unref(c);
  }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

}  // namespace belvane::rtc

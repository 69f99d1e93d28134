/*
 * Joins a LiveKit room over a websocket carrying protobuf messages and sends one Opus track
 * through GStreamer's webrtcbin. A Session owns a thread with a GLib main loop; callers post work
 * to it and wait on a condition variable, while GStreamer's callbacks are posted over from other
 * threads. Publishing runs in order: the server accepts the track, offer and answer are exchanged,
 * the connection comes up, and then the track gets the appsrc that WriteSample pushes into. The
 * first end reason is kept for waiters and writers. Leaving frees it all on the loop, then joins
 * the thread.
 */
#include "feeds/rtc.h"

// webrtcbin's library is marked unstable; 1.22 is what we build against.
#define GST_USE_UNSTABLE_API

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <libsoup/soup.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/build_config.h"
#include "core/json.h"
#include "feeds/livekit_signal.pb.h"

namespace belvane::rtc {

namespace {

using namespace std::chrono_literals;

// The protocol version the server's behaviour is tuned to (its own current one).
constexpr int kProtocol = 17;
// How long a leave waits for the server to close the signalling before the connection is dropped.
constexpr auto kLeaveGrace = 1s;
// Outstanding asynchronous calls get this long to call back once the connection is torn down.
constexpr auto kAsyncDrain = 3s;
// How long a teardown waits for webrtcbin to finish an operation or a candidate gathering.
constexpr auto kSettle = 2s;
// How long after the last remote candidate the connectivity checks count as starting.
constexpr auto kChecksStart = 500ms;

// Wall-clock time, because the value travels to the server in pings. Waits and deadlines use Clock
// instead. A system clock that is stepped distorts differences taken from this value, which is why
// the round trip is clamped at zero.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string trim(std::string s) {
  // std::isspace is undefined for a negative char, so the parameter is unsigned char: UTF-8 bytes
  // above 127 would otherwise arrive as negative numbers where char is signed.
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  // base() turns the reverse position into the one just after the last kept character. An
  // all-blank string was already emptied by the line above, so both ends coincide and nothing is
  // erased.
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

// RAII owners for the GLib and GStreamer objects a connection holds.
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

// Destroying detaches the source from its context, so its callback can't run again with a pointer
// that has gone. Dropping our reference alone would leave the context's own reference, and the
// callback, in place.
struct SourceDestroy {
  void operator()(GSource* s) const {
    if (s == nullptr) return;
    g_source_destroy(s);
    g_source_unref(s);
  }
};
using GSourcePtr = std::unique_ptr<GSource, SourceDestroy>;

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

struct BytesUnref {
  void operator()(GBytes* b) const {
    if (b != nullptr) g_bytes_unref(b);
  }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

// Checks once that GStreamer starts and has every element a connection needs.
Result<void> gstReady() {
  // The static is initialised once under the language's own locking, so concurrent first calls
  // wait for a single check. A failure is kept too: plugins installed later are noticed only after
  // the process restarts.
  static const std::optional<Error> failure = []() -> std::optional<Error> {
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
      GErrorPtr err(raw);
      return Error(std::string("GStreamer couldn't start: ") +
                   (err ? err->message : "unknown error"));
    }
    for (const char* name :
         {"appsrc", "rtpopuspay", "webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc", "dtlssrtpdec",
          "srtpenc", "sctpenc", "sctpdec", "rtpbin", "fakesink"}) {
      // The lookup returns a reference, released below; no element is created. Failing here names
      // the missing element before a session is started.
      GstElementFactory* f = gst_element_factory_find(name);
      if (f == nullptr) {
        return Error(std::string("the GStreamer element ") + name +
                     " is missing: install the GStreamer plugins");
      }
      gst_object_unref(f);
    }
    return std::nullopt;
  }();
  if (failure) return *failure;
  return {};
}

// One GLib main context and the thread that runs it. Work is posted to it and runs there in order.
class Loop {
 public:
  Loop() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
    // Started in the body, once mu_, queue_ and the flags exist: they are declared after thread_
    // and so are initialised later than it.
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "rtc-room");
      // Makes this context the thread's default, so that libsoup calls started on this thread also
      // complete on it. The Session relies on that for the fields it uses without a lock.
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      // Callbacks that libsoup and GIO queued here while the connection was being cancelled
      // each hold a reference to the context: run them, or the context (and its eventfd) is
      // never freed.
      for (int i = 0; i < 1000 && g_main_context_iteration(ctx_, FALSE); ++i) {
      }
      g_main_context_pop_thread_default(ctx_);
    });
  }
  // For a loop that has been stopped, stop() returns at once. Otherwise it posts a bare quit and
  // joins, because destroying a joinable std::thread terminates the process, and the context must
  // outlive the thread running it.
  ~Loop() {
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);  // destroys any source still attached
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // False once the loop has been told to stop: then `fn` is dropped unrun.
  bool post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(fn));
    // One source serves the whole queue: while it is scheduled, further work only joins the deque.
    // Three posts made before it runs attach one source, and drain takes all three in order.
    if (!scheduled_) {
      scheduled_ = true;
      GSource* src = g_idle_source_new();
      // Idle sources get a lower priority by default, which would let socket and timer events hold
      // posted work back.
      g_source_set_priority(src, G_PRIORITY_DEFAULT);
      g_source_set_callback(src, &Loop::drain, this, nullptr);
      g_source_attach(src, ctx_);
      g_source_unref(src);
    }
    return true;
  }

  // Runs `last` as the final piece of work, then the thread ends (once `last` calls quit()).
  // Work posted afterwards is dropped. Must not be called on the loop's own thread.
  void stop(std::function<void()> last = nullptr) {
    {
      // Once stopping_ is set, a further stop returns here without waiting for the thread.
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    // Posted before stopping_ is set, since post refuses work afterwards. Work that slips in
    // between the two runs behind the last piece, which is one reason why the session's handlers
    // check tornDown_ first.
    post([this, last = std::move(last)] {
      if (last) {
        last();
      } else {
        quit();
      }
    });
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    if (thread_.joinable()) thread_.join();
    // What is left is moved out under the lock but destroyed after its release: a closure may hold
    // references whose release runs further destructors.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(queue_);
    }
  }

  void quit() { g_main_loop_quit(loop_); }
  bool onLoop() const { return std::this_thread::get_id() == thread_.get_id(); }
  GMainContext* context() const { return ctx_; }

 private:
  // Takes the whole queue in one swap and runs it unlocked, so a function may post more work
  // without deadlocking on mu_. Clearing scheduled_ under the same lock makes such a post attach a
  // fresh source, so this one can remove itself.
  static gboolean drain(gpointer self) {
    auto* l = static_cast<Loop*>(self);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(l->mu_);
      batch.swap(l->queue_);
      l->scheduled_ = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool stopping_ = false;
};

lk::TrackSource toProto(TrackSource s) {
  switch (s) {
    case TrackSource::Camera:
      return lk::CAMERA;
    case TrackSource::Microphone:
      return lk::MICROPHONE;
    case TrackSource::ScreenShare:
      return lk::SCREEN_SHARE;
    case TrackSource::ScreenShareAudio:
      return lk::SCREEN_SHARE_AUDIO;
    case TrackSource::Unknown:
      break;
  }
  return lk::UNKNOWN;
}

std::string lowercase(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Endpoints {
  std::string signal;    // ws(s)://host[:port][/path]/rtc?...
  std::string validate;  // http(s)://host[:port][/path]/rtc/validate?...
};

// Both addresses come from one base, so the request that explains a refusal carries the same query
// as the refused join. The scheme is compared in lower case, with http and https taken as ws and
// wss; an address without a scheme is an error. The query or fragment is cut before trailing
// slashes are, so host/a/?x=1 becomes host/a and the signalling path host/a/rtc.
Result<Endpoints> endpointsFor(const std::string& url, bool autoSubscribe) {
  std::string base = url;
  std::string scheme;
  if (auto pos = base.find("://"); pos != std::string::npos) {
    scheme = lowercase(base.substr(0, pos));
    base = base.substr(pos + 3);
  }
  std::string ws;
  std::string http;
  if (scheme == "ws" || scheme == "http") {
    ws = "ws://";
    http = "http://";
  } else if (scheme == "wss" || scheme == "https") {
    ws = "wss://";
    http = "https://";
  } else {
    return Error("the media server address " + url + " is not a ws:// or wss:// address");
  }
  if (auto q = base.find_first_of("?#"); q != std::string::npos) base.resize(q);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Error("the media server address " + url + " has no host");
  std::string query = std::string("?auto_subscribe=") + (autoSubscribe ? "1" : "0") +
                      "&sdk=cpp&version=" + BELVANE_VERSION +
                      "&protocol=" + std::to_string(kProtocol);
  return Endpoints{ws + base + "/rtc" + query, http + base + "/rtc/validate" + query};
}

const char* reasonName(lk::RequestResponse::Reason r) {
  switch (r) {
    case lk::RequestResponse::OK:
      return "ok";
    case lk::RequestResponse::NOT_FOUND:
      return "not found";
    case lk::RequestResponse::NOT_ALLOWED:
      return "not allowed";
    case lk::RequestResponse::LIMIT_EXCEEDED:
      return "limit exceeded";
    case lk::RequestResponse::QUEUED:
      return "queued";
    case lk::RequestResponse::UNSUPPORTED_TYPE:
      return "unsupported type";
    // Numbers without a case above fall through to the general word at the end.
    default:
      break;
  }
  return "refused";
}

// Protobuf strings must be UTF-8; the server would refuse the whole message otherwise.
std::string validUtf8(const std::string& s) {
  // Valid text is returned as it is. Otherwise g_utf8_make_valid allocates a copy with the bad
  // bytes replaced by U+FFFD, and GCharPtr frees it once the std::string has been built.
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  GCharPtr fixed(g_utf8_make_valid(s.data(), static_cast<gssize>(s.size())));
  return fixed.get();
}

// The mids of the m-sections of an SDP, in order.
std::vector<std::string> midsOf(const GstSDPMessage* sdp) {
  std::vector<std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
    // A section without a mid still takes a place, so that an index into the result stays the
    // m-line index that sendCandidate looks up.
    mids.emplace_back(mid != nullptr ? mid : "");
  }
  return mids;
}

}  // namespace

std::string describe(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::Unknown:
      return "unknown reason";
    case DisconnectReason::ClientInitiated:
      return "client initiated";
    case DisconnectReason::DuplicateIdentity:
      return "another participant joined with the same identity";
    case DisconnectReason::ServerShutdown:
      return "server shutdown";
    case DisconnectReason::ParticipantRemoved:
      return "participant removed";
    case DisconnectReason::RoomDeleted:
      return "room deleted";
    case DisconnectReason::StateMismatch:
      return "state mismatch";
    case DisconnectReason::JoinFailure:
      return "join failure";
    case DisconnectReason::Migration:
      return "migration";
    case DisconnectReason::SignalClose:
      return "signal close";
    case DisconnectReason::RoomClosed:
      return "room closed";
    case DisconnectReason::UserUnavailable:
      return "user unavailable";
    case DisconnectReason::UserRejected:
      return "user rejected";
    case DisconnectReason::SipTrunkFailure:
      return "SIP trunk failure";
    case DisconnectReason::ConnectionTimeout:
      return "connection timeout";
    case DisconnectReason::MediaFailure:
      return "media failure";
    case DisconnectReason::AgentError:
      return "agent error";
  }
  // Reached for numbers with no case above: onSignal casts whatever number the server sent, so an
  // unlisted 99 reads "reason 99".
  return "reason " + std::to_string(static_cast<int>(reason));
}

// Replaces the whole token first, then each dot-separated part of at least 16 characters wherever
// it still occurs alone. The other way round, parts would be replaced inside the whole token,
// which would then no longer match. For a token with parts of 20, 40 and 10 characters, the first
// two are also cut by themselves.
std::string redactToken(std::string text, const std::string& token) {
  auto cut = [&text](const std::string& what) {
    if (what.empty()) return;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
      text.replace(pos, what.size(), "[token]");
      // Skips the 7 characters of "[token]" just written. Without this, a search text that occurs
      // in the replacement, such as "token", would be found again for ever.
      pos += 7;
    }
  };
  cut(token);
  // A part of the token is as good as the whole to whoever can read it.
  std::size_t start = 0;
  // The comparison admits start == size(), which a trailing dot produces: substr then gives an
  // empty part and the loop ends.
  while (start <= token.size()) {
    auto dot = token.find('.', start);
    auto part = token.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.size() >= 16) cut(part);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return text;
}

// What a published track and its room share: the appsrc the samples go to, and the session's end.
struct TrackBinding {
  std::mutex mu;
  GstAppSrc* appsrc = nullptr;  // a reference, held while published
  std::optional<Error> ended;
  std::uint64_t nextPts = 0;  // ns: the running sum of the durations written
  bool published = false;

  ~TrackBinding() {
    if (appsrc != nullptr) gst_object_unref(appsrc);
  }
  // Keeps the first reason, which WriteSample returns from then on. The appsrc is taken out under
  // the lock but released after it, as dropping what may be the last reference runs GStreamer's
  // clean-up, and writers would be waiting for mu meanwhile.
  void end(const Error& why) {
    GstAppSrc* old = nullptr;
    {
      std::lock_guard lock(mu);
      if (!ended) ended = why;
      old = std::exchange(appsrc, nullptr);
    }
    if (old != nullptr) gst_object_unref(old);
  }
};

// The state of one room connection. Everything GLib/GStreamer/libsoup is touched only on the
// loop's thread, except the webrtcbin signals, which arrive on GStreamer's threads and are
// posted over. Shared results (joined, published, connected, ended) sit under `mu_`.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The session has to be owned by a shared_ptr, as Room::Join does with make_shared: posted work
  // uses shared_from_this and GStreamer's callbacks use weak_from_this.
  explicit Session(std::string token) : token_(std::move(token)) {}
  ~Session() = default;

  Loop loop;

  // --- called from the caller's thread ---

  void connect(const Endpoints& ep) {
    auto self = shared_from_this();
    loop.post([self, ep] { self->startConnect(ep); });
  }

  // Waits until `done` holds (checked under the lock), the session ends, the scope is cancelled
  // or the time is up. Returns the reason when not done.
  template <typename Pred>
  std::optional<Error> waitFor(const Scope& scope, Clock::duration timeout, const std::string& what,
                               Pred done) {
    // The wait is cut into slices of at most one second, after which everything is checked again.
    // The predicate is tested first, so a result that arrives together with an end or a
    // cancellation still counts, and a time that has already run out still gets one check. The
    // predicate runs with mu_ held and must not take it.
    std::unique_lock lock(mu_);
    auto deadline = Clock::now() + timeout;
    while (true) {
      if (done()) return std::nullopt;
      if (ended_) return *ended_;
      if (auto err = scope.err()) return *err;
      if (Clock::now() >= deadline) return Error(what);
      scope.waitFor(cv_, lock, std::min<Clock::duration>(deadline - Clock::now(), 1s),
                    [&] { return done() || ended_.has_value(); });
    }
  }

  std::optional<Error> waitJoined(const Scope& scope, Clock::duration timeout) {
    return waitFor(scope, timeout, "the media server didn't answer the join in time",
                   [this] { return joined_; });
  }

  // Tells the server we leave, waits a moment for it to close the signalling, then frees all.
  void leave(DisconnectReason reason) {
    {
      // The first call's reason wins: Room's destructor leaves again after an explicit Leave, and
      // that second call returns here.
      std::lock_guard lock(mu_);
      if (left_) return;
      left_ = true;
    }
    // Ending first wakes a publish that is still waiting and makes further samples fail before the
    // goodbye takes its time.
    end(Error("the room was left"));
    auto self = shared_from_this();
    bool posted = loop.post([self, reason] { self->sendLeave(reason); });
    if (posted) {
      std::unique_lock lock(mu_);
      // onClosed sets wsClosed_, or sendLeave does when no socket is open. A server that doesn't
      // finish the close costs the full second, after which the teardown drops the connection.
      cv_.wait_for(lock, kLeaveGrace, [&] { return wsClosed_; });
    }
    shutdown();
  }

  // Frees the connection and ends the loop's thread; safe to call more than once.
  void shutdown() {
    end(Error("the room was left"));
    auto self = shared_from_this();
    // teardown runs as the loop's last work and calls quit when it has finished, and stop waits
    // for that. The references held here keep the session alive meanwhile for timers that carry
    // only a bare pointer. As stop joins the thread, this must not run on the loop.
    loop.stop([self] { self->teardown(); });
  }

  // Only marks the session as over, on whichever thread calls it: waits return and the track
  // refuses samples, but the socket and pipelines stay until shutdown. The track's lock is taken
  // after mu_ is released; where publish nests the two, mu_ comes first, and that order must be
  // kept.
  void end(const Error& why) {
    std::shared_ptr<TrackBinding> b;
    {
      std::lock_guard lock(mu_);
      if (!ended_) ended_ = why;
      b = binding_;
      cv_.notify_all();
    }
    if (b) b->end(why);
  }

  std::optional<Error> ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  std::string roomName() {
    std::lock_guard lock(mu_);
    return roomName_;
  }
  std::string identity() {
    std::lock_guard lock(mu_);
    return identity_;
  }
  bool subscriberPrimary() {
    std::lock_guard lock(mu_);
    return subscriberPrimary_;
  }

  // Runs on the caller's thread while the loop does the work and reports through trackSid_,
  // pubConnected_ and publishError_. The two waits share one deadline: with a timeout of 10 s and
  // a track accepted after 3 s, the media connection gets the remaining 7. binding_ isn't cleared
  // on failure, so a retry needs a new room.
  Result<void> publish(const Scope& scope, const std::shared_ptr<TrackBinding>& binding,
                       const CodecCapability& codec, const PublishOptions& options) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return *ended_;
      if (binding_) return Error("this room already publishes a track");
      binding_ = binding;
    }
    {
      std::lock_guard lock(binding->mu);
      if (binding->published) return Error("the track is already published in another room");
    }
    auto self = shared_from_this();
    auto deadline = Clock::now() + options.timeout;
    loop.post([self, codec, options] { self->startPublisher(codec, options); });
    if (auto err = waitFor(scope, deadline - Clock::now(),
                           "the media server didn't accept the track in time",
                           [&] { return !trackSid_.empty() || publishError_.has_value(); })) {
      return *err;
    }
    {
      std::lock_guard lock(mu_);
      if (publishError_) return *publishError_;
    }
    // Negotiation starts only after the server has accepted the track, so that the offer describes
    // something it already knows of.
    loop.post([self] { self->createOffer(); });
    if (auto err = waitFor(scope, deadline - Clock::now(),
                           "the media connection to the server didn't come up in time",
                           [&] { return pubConnected_ || publishError_.has_value(); })) {
      return *err;
    }
    std::lock_guard lock(mu_);
    if (publishError_) return *publishError_;
    // Holding this lock with the binding's end still unset proves that the appsrc exists: shutdown
    // calls end, which needs the same lock, before it starts the teardown that frees the pipeline.
    // The extra reference then keeps the appsrc valid for WriteSample until TrackBinding::end
    // drops it. Samples written before this point are dropped, not queued.
    std::lock_guard blk(binding->mu);
    if (binding->ended) return *binding->ended;
    binding->appsrc = GST_APP_SRC(gst_object_ref(appsrcShared_));
    binding->published = true;
    return {};
  }

 private:
  // A reference to the session for callbacks arriving on GStreamer's threads, which may come
  // after the session is gone.
  struct Ref {
    // Weak, so a callback neither prolongs the session nor touches one that has gone: it tries to
    // lock this first and does nothing when that fails.
    std::weak_ptr<Session> session;
    int target = 0;        // lk::SignalTarget of the webrtcbin it belongs to
    std::uint32_t id = 0;  // the server offer's id, for answers
  };
  // GStreamer hands a Ref over to its threads through locks of its own, which ThreadSanitizer
  // cannot see; making, reading and freeing a Ref under this leaf lock shows it the order.
  static std::mutex& refMu() {
    static std::mutex mu;
    return mu;
  }
  // Differs from freeRefNotify only in signature: the destroy notice of a signal handler has a
  // second argument, that of a promise has not.
  static void freeRef(gpointer data, GClosure*) { freeRefNotify(data); }
  static void freeRefNotify(gpointer data) {
    std::lock_guard lock(refMu());
    delete static_cast<Ref*>(data);
  }
  // The Ref belongs to whoever receives it. Pass it on together with freeRef or freeRefNotify, so
  // that it is freed with its signal handler or promise.
  Ref* ref(int target = 0, std::uint32_t id = 0) {
    std::lock_guard lock(refMu());
    return new Ref{weak_from_this(), target, id};
  }
  static Ref readRef(gpointer data) {
    std::lock_guard lock(refMu());
    return *static_cast<const Ref*>(data);
  }

  // Posts `fn` to the session's loop from a GStreamer thread, if the session still exists.
  static void postFrom(gpointer data, std::function<void(Session&, const Ref&)> fn) {
    // Copied before posting, because GStreamer may free the Ref once the callback has returned.
    // The closure holds a strong reference, so the session still exists when the function runs;
    // once the loop is stopping, the post is dropped instead.
    Ref copy = readRef(data);
    auto s = copy.session.lock();
    if (!s) return;
    s->loop.post([s, copy, fn = std::move(fn)] { fn(*s, copy); });
  }

  // --- everything below runs on the loop's thread ---

  void startConnect(const Endpoints& ep) {
    endpoints_ = ep;
    // Created on the loop's thread because libsoup delivers its callbacks to the context that is
    // the thread's default.
    soup_.reset(soup_session_new());
    cancel_.reset(g_cancellable_new());
    msg_.reset(soup_message_new("GET", ep.signal.c_str()));
    if (!msg_) {
      end(Error("the media server address is not valid"));
      return;
    }
    soup_message_headers_append(soup_message_get_request_headers(msg_.get()), "Authorization",
                                ("Bearer " + token_).c_str());
    // Counts a call that holds this session as a bare pointer. finish() waits for the count to
    // reach zero, so such a call needs one increment here and one decrement at the start of its
    // callback.
    ++pendingAsync_;
    soup_session_websocket_connect_async(soup_.get(), msg_.get(), nullptr, nullptr,
                                         G_PRIORITY_DEFAULT, cancel_.get(), &Session::onConnected,
                                         this);
  }

  static void onConnected(GObject* source, GAsyncResult* res, gpointer data) {
    auto* s = static_cast<Session*>(data);
    // Counted down before the tornDown_ check: a callback that arrives because of the cancellation
    // must still count, or finish() would wait out its whole deadline.
    --s->pendingAsync_;
    GError* raw = nullptr;
    GPtr<SoupWebsocketConnection> ws(
        soup_session_websocket_connect_finish(SOUP_SESSION(source), res, &raw));
    GErrorPtr err(raw);
    if (s->tornDown_) return;
    if (!ws) {
      // A status of 300 or more means that the server answered over HTTP and declined, so it is
      // asked why. With no answer at all the status is 0, and the transport error is reported
      // instead.
      guint status = s->msg_ ? soup_message_get_status(s->msg_.get()) : 0;
      if (status >= 300) {
        s->explainRefusal(status);
        return;
      }
      s->end(Error(std::string("couldn't reach the media server: ") +
                   s->redact(err ? err->message : "unknown error")));
      return;
    }
    s->ws_ = std::move(ws);
    // 8 << 20 is 8388608 bytes (8 MiB), which also keeps the size within int when onMessage casts
    // it.
    soup_websocket_connection_set_max_incoming_payload_size(s->ws_.get(), 8 << 20);
    // The three handlers carry a bare pointer; teardown disconnects them by that pointer before it
    // lets go of the socket.
    g_signal_connect(s->ws_.get(), "message", G_CALLBACK(&Session::onMessage), s);
    g_signal_connect(s->ws_.get(), "closed", G_CALLBACK(&Session::onClosed), s);
    g_signal_connect(s->ws_.get(), "error", G_CALLBACK(&Session::onWsError), s);
  }

  // The handshake was refused: the body of the same request on /rtc/validate says why.
  void explainRefusal(guint status) {
    std::string head = std::to_string(status);
    if (const char* phrase = soup_message_get_reason_phrase(msg_.get()); phrase && *phrase) {
      head += std::string(" ") + phrase;
    }
    GPtr<SoupMessage> check(soup_message_new("GET", endpoints_.validate.c_str()));
    if (!check) {
      end(Error("the media server refused to let us join (" + head + ")"));
      return;
    }
    soup_message_headers_append(soup_message_get_request_headers(check.get()), "Authorization",
                                ("Bearer " + token_).c_str());
    // Kept for onRefusalRead, which builds the final message, for example with "401 Unauthorized"
    // in brackets followed by the server's text. The session hasn't ended yet, so waitJoined goes
    // on waiting within its own time limit.
    refusalHead_ = head;
    ++pendingAsync_;
    soup_session_send_and_read_async(soup_.get(), check.get(), G_PRIORITY_DEFAULT, cancel_.get(),
                                     &Session::onRefusalRead, this);
  }

  static void onRefusalRead(GObject* source, GAsyncResult* res, gpointer data) {
    auto* s = static_cast<Session*>(data);
    --s->pendingAsync_;
    GError* raw = nullptr;
    BytesPtr body(soup_session_send_and_read_finish(SOUP_SESSION(source), res, &raw));
    GErrorPtr err(raw);
    if (s->tornDown_) return;
    std::string text;
    if (body) {
      gsize n = 0;
      // g_bytes_get_data may return null for an empty body, and a std::string must not be built
      // from null, so an empty literal takes its place.
      auto* p = static_cast<const char*>(g_bytes_get_data(body.get(), &n));
      text = trim(std::string(p != nullptr ? p : "", n));
    }
    std::string msg = "the media server refused to let us join (" + s->refusalHead_ + ")";
    // "success" means the token is fine and the join itself failed on the server.
    if (!text.empty() && text != "success") msg += ": " + s->redact(text);
    s->end(Error(msg));
  }

  static void onMessage(SoupWebsocketConnection*, gint type, GBytes* message, gpointer data) {
    auto* s = static_cast<Session*>(data);
    if (type != SOUP_WEBSOCKET_DATA_BINARY) return;  // we never ask for JSON
    gsize n = 0;
    const void* p = g_bytes_get_data(message, &n);
    lk::SignalResponse r;
    if (!r.ParseFromArray(p, static_cast<int>(n))) {
      s->end(Error("the media server sent a message this client can't read"));
      return;
    }
    s->onSignal(r);
  }

  static void onClosed(SoupWebsocketConnection* ws, gpointer data) {
    auto* s = static_cast<Session*>(data);
    std::string why = "the signalling connection to the media server closed";
    gushort code = soup_websocket_connection_get_close_code(ws);
    if (code != 0) why += " (" + std::to_string(code) + ")";
    // onWsError filled wsError_ if the connection broke rather than closed normally. When the
    // session has already ended, say through the server's leave message, that earlier reason
    // stands and this text is discarded by end.
    if (!s->wsError_.empty()) why += ": " + s->wsError_;
    {
      std::lock_guard lock(s->mu_);
      s->wsClosed_ = true;
      s->cv_.notify_all();
    }
    s->end(Error(why));
  }

  static void onWsError(SoupWebsocketConnection*, GError* error, gpointer data) {
    auto* s = static_cast<Session*>(data);
    if (error != nullptr) s->wsError_ = s->redact(error->message);
  }

  std::string redact(const std::string& text) const { return redactToken(text, token_); }

  void send(const lk::SignalRequest& req) {
    // A message for a socket that isn't open is dropped and the sender isn't told. Waiters learn
    // of the lost connection through onClosed.
    if (!ws_ || soup_websocket_connection_get_state(ws_.get()) != SOUP_WEBSOCKET_STATE_OPEN) return;
    std::string bytes;
    if (!req.SerializeToString(&bytes)) return;
    soup_websocket_connection_send_binary(ws_.get(), bytes.data(), bytes.size());
  }

  void onSignal(const lk::SignalResponse& r) {
    switch (r.message_case()) {
      case lk::SignalResponse::kJoin:
        onJoin(r.join());
        break;
      case lk::SignalResponse::kOffer:
        onSubscriberOffer(r.offer());
        break;
      case lk::SignalResponse::kAnswer:
        onPublisherAnswer(r.answer());
        break;
      case lk::SignalResponse::kTrickle:
        onRemoteCandidate(r.trickle());
        break;
      case lk::SignalResponse::kTrackPublished:
        onTrackPublished(r.track_published());
        break;
      case lk::SignalResponse::kLeave:
        end(Error("the media server ended the session (" +
                  describe(static_cast<DisconnectReason>(r.leave().reason())) + ")"));
        break;
      case lk::SignalResponse::kTrackUnpublished:
        // trackSid_ is written only on this thread, under mu_ for the benefit of publish, so
        // reading it here needs no lock.
        if (!trackSid_.empty() && r.track_unpublished().track_sid() == trackSid_) {
          end(Error("the media server unpublished the track"));
        }
        break;
      case lk::SignalResponse::kPong:
        lastPongMs_ = nowMs();
        break;
      case lk::SignalResponse::kPongResp:
        lastPongMs_ = nowMs();
        // The server echoes the timestamp of our ping: sent at 1000 and answered at 1040, the
        // round trip is 40 ms, which the next ping reports. The clamp covers a system clock that
        // was set back in between.
        rttMs_ = std::max<std::int64_t>(0, lastPongMs_ - r.pong_resp().last_ping_timestamp());
        break;
      case lk::SignalResponse::kRequestResponse:
        onRequestResponse(r.request_response());
        break;
      default:
        break;
    }
  }

  void onJoin(const lk::JoinResponse& j) {
    // The server gives seconds; zero or less falls back to 5 and 15. lastPongMs_ must be set
    // before the first tick, because measured from its initial 0 the silence would span decades
    // and end the session at once.
    pingIntervalMs_ = (j.ping_interval() > 0 ? j.ping_interval() : 5) * 1000;
    pingTimeoutMs_ = (j.ping_timeout() > 0 ? j.ping_timeout() : 15) * 1000;
    lastPongMs_ = nowMs();
    ping_.reset(g_timeout_source_new(static_cast<guint>(pingIntervalMs_)));
    g_source_set_callback(ping_.get(), &Session::onPingTick, this, nullptr);
    g_source_attach(ping_.get(), loop.context());
    std::lock_guard lock(mu_);
    roomName_ = j.room().name();
    identity_ = j.participant().identity();
    subscriberPrimary_ = j.subscriber_primary();
    // Set under the same lock as the name and identity, so whoever sees joined_ also sees those
    // filled in.
    joined_ = true;
    cv_.notify_all();
  }

  static gboolean onPingTick(gpointer data) {
    auto* s = static_cast<Session*>(data);
    // With the fallback values the limit is 15000 + 5000 = 20000 ms without a pong; the added
    // interval allows for the time until the next ping is sent. The timer goes on after the end
    // until teardown removes it, and ending again doesn't change the reason.
    if (nowMs() - s->lastPongMs_ > s->pingTimeoutMs_ + s->pingIntervalMs_) {
      s->end(Error("the media server stopped answering"));
      return G_SOURCE_CONTINUE;
    }
    lk::SignalRequest req;
    req.mutable_ping_req()->set_timestamp(nowMs());
    req.mutable_ping_req()->set_rtt(s->rttMs_);
    s->send(req);
    return G_SOURCE_CONTINUE;
  }

  void sendLeave(DisconnectReason reason) {
    if (!ws_ || soup_websocket_connection_get_state(ws_.get()) != SOUP_WEBSOCKET_STATE_OPEN) {
      std::lock_guard lock(mu_);
      // With no open socket there is no close to wait for, so leave() is released at once instead
      // of after its grace time.
      wsClosed_ = true;
      cv_.notify_all();
      return;
    }
    lk::SignalRequest req;
    req.mutable_leave()->set_reason(static_cast<lk::DisconnectReason>(reason));
    req.mutable_leave()->set_action(lk::LeaveRequest::DISCONNECT);
    send(req);
    // Queued behind the leave message, so the server reads the reason before the closing
    // handshake. The socket object stays, as its "closed" signal is what leave() waits for.
    soup_websocket_connection_close(ws_.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  }

  // Fails the waiting publish but leaves the session running: publish returns the error, and its
  // caller decides whether to leave the room. The first error stands.
  void failPublish(const Error& e) {
    std::lock_guard lock(mu_);
    if (!publishError_) publishError_ = e;
    cv_.notify_all();
  }

  // A pipeline with its bus watched on this loop.
  struct Pipeline {
    GstElement* pipeline = nullptr;  // owned
    GstElement* webrtc = nullptr;    // owned by the pipeline
    GSourcePtr busWatch;
    std::vector<gulong> handlers;  // on webrtc
    // Indexed by m-line and taken from our own latest offer or answer; sendCandidate looks names
    // up here.
    std::vector<std::string> mids;
    std::vector<std::pair<guint, std::string>> pendingCandidates;  // before the remote description
    // Goes back to false while a new server offer is being applied, so that candidates are queued
    // meanwhile.
    bool remoteSet = false;
    Clock::time_point lastCandidate{};  // when a remote candidate was last handed to webrtcbin
    // Set from GStreamer's threads: the loop stops taking work once the teardown has begun.
    std::atomic<int> ops{0};             // operations asked of webrtcbin, promise not yet back
    std::atomic<bool> gathering{false};  // ICE candidates are being gathered
    // Stopping webrtcbin while an operation, the gathering or the start of the connectivity
    // checks is under way leaves libnice's agent referenced, with its sockets and receive
    // thread, for good.
    bool busy() const {
      if (ops.load() > 0 || gathering.load()) return true;
      if (webrtc == nullptr) return false;
      GstWebRTCSessionDescription* remote = nullptr;
      GstWebRTCICEConnectionState ice = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
      // The description comes back as a copy that DescPtr must free. For example, if the last
      // candidate was handed over 200 ms ago and ICE is still new, the pipeline counts as busy for
      // another 300 ms.
      g_object_get(webrtc, "remote-description", &remote, "ice-connection-state", &ice, nullptr);
      DescPtr owned(remote);
      // The checks start just after the candidates arrive (the receiving connection may stay
      // "new" for good, so this only covers a short moment).
      return owned && ice == GST_WEBRTC_ICE_CONNECTION_STATE_NEW &&
             Clock::now() - lastCandidate < kChecksStart;
    }
  };

  // The server is on the LAN: asking the router for port mappings is pointless, and libnice's
  // UPnP helper thread outlives a connection torn down while it is still gathering.
  static void disableUpnp(GstElement* webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return;
    GObject* agent = nullptr;
    // The inner properties are looked up before use, since GLib warns about unknown ones and the
    // installed library decides whether they exist. Both objects come from g_object_get with a
    // reference, released below.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
      g_object_get(ice, "agent", &agent, nullptr);
    }
    if (agent != nullptr) {
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
        g_object_set(agent, "upnp", FALSE, nullptr);
      }
      g_object_unref(agent);
    }
    g_object_unref(ice);
  }

  static GstElement* make(const char* factory) {
    return gst_element_factory_make(factory, nullptr);
  }

  // Builds what both directions share. On failure a pipeline without a webrtcbin may remain in the
  // struct; stopPipeline still releases it.
  bool startPipeline(Pipeline& p, const char* name, int target) {
    p.pipeline = gst_pipeline_new(name);
    p.webrtc = make("webrtcbin");
    if (p.pipeline == nullptr || p.webrtc == nullptr) {
      if (p.webrtc != nullptr) gst_object_unref(p.webrtc);
      p.webrtc = nullptr;
      return false;
    }
    // A new pipeline starts as a floating reference, which this makes ours. That of webrtcbin goes
    // to the bin in gst_bin_add, so webrtcbin must not be released separately afterwards.
    gst_object_ref_sink(p.pipeline);
    g_object_set(p.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // Has to happen before a local description is set, because that starts the gathering in which
    // UPnP would be used.
    disableUpnp(p.webrtc);
    gst_bin_add(GST_BIN(p.pipeline), p.webrtc);
    // Connected while the pipeline is still stopped, so no candidate or state change is missed.
    // The ids are kept for stopPipeline, and disconnecting a handler also frees its Ref.
    p.handlers.push_back(g_signal_connect_data(p.webrtc, "on-ice-candidate",
                                               G_CALLBACK(&Session::onLocalCandidate), ref(target),
                                               &Session::freeRef, GConnectFlags(0)));
    p.handlers.push_back(g_signal_connect_data(p.webrtc, "notify::connection-state",
                                               G_CALLBACK(&Session::onConnectionState), ref(target),
                                               &Session::freeRef, GConnectFlags(0)));
    p.handlers.push_back(g_signal_connect_data(p.webrtc, "notify::ice-gathering-state",
                                               G_CALLBACK(&Session::onGatheringState), ref(target),
                                               &Session::freeRef, GConnectFlags(0)));
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(p.pipeline));
    p.busWatch.reset(gst_bus_create_watch(bus));
    gst_object_unref(bus);
    g_source_set_callback(p.busWatch.get(), G_SOURCE_FUNC(&Session::onBus), this, nullptr);
    g_source_attach(p.busWatch.get(), loop.context());
    return true;
  }

  static void stopPipeline(Pipeline& p) {
    // The order matters: the bus watch and the handlers go first, so that the state changes of the
    // shutdown itself aren't taken for events of the session, and an element has to reach the NULL
    // state before its last reference is dropped. A pipeline that was never created returns early.
    p.busWatch.reset();
    if (p.pipeline == nullptr) return;
    for (gulong h : p.handlers) g_signal_handler_disconnect(p.webrtc, h);
    p.handlers.clear();
    gst_element_set_state(p.pipeline, GST_STATE_NULL);
    gst_object_unref(p.pipeline);
    p.pipeline = nullptr;
    p.webrtc = nullptr;
  }

  static gboolean onBus(GstBus*, GstMessage* msg, gpointer data) {
    auto* s = static_cast<Session*>(data);
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      GError* raw = nullptr;
      gst_message_parse_error(msg, &raw, nullptr);
      GErrorPtr err(raw);
      // The bus watch carries no target, so an error in either pipeline ends the whole session.
      s->end(Error(std::string("the media pipeline failed: ") +
                   (err ? err->message : "unknown error")));
    }
    return G_SOURCE_CONTINUE;
  }

  // A failure leaves the half-built pipeline in pub_ for the teardown to stop and passes the error
  // to publish, which is waiting on the caller's thread.
  void startPublisher(const CodecCapability& codec, const PublishOptions& options) {
    if (tornDown_) return;
    if (!startPipeline(pub_, "publisher", lk::PUBLISHER)) {
      failPublish(Error("couldn't create the media pipeline"));
      return;
    }
    GstElement* src = make("appsrc");
    GstElement* pay = make("rtpopuspay");
    if (src == nullptr || pay == nullptr) {
      // Not in a bin yet, so these must be released by hand; after gst_bin_add_many the pipeline
      // owns them and the later error paths release nothing.
      if (src != nullptr) gst_object_unref(src);
      if (pay != nullptr) gst_object_unref(pay);
      failPublish(Error("couldn't create the media pipeline"));
      return;
    }
    // The caps have to be complete up front, since no parser sits between the appsrc and the
    // payloader. Mapping family 0 covers one and two channels, the counts that
    // LocalSampleTrack::Create lets through.
    CapsPtr caps(gst_caps_new_simple("audio/x-opus", "rate", G_TYPE_INT, codec.clockRate,
                                     "channels", G_TYPE_INT, codec.channels,
                                     "channel-mapping-family", G_TYPE_INT, 0, nullptr));
    // Live and never blocking: when the network stalls, the oldest frames go first.
    g_object_set(src, "caps", caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME,
                 "do-timestamp", FALSE, "block", FALSE, "max-buffers", static_cast<guint64>(50),
                 "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);
    g_object_set(pay, "pt", 111, nullptr);
    gst_bin_add_many(GST_BIN(pub_.pipeline), src, pay, nullptr);
    appsrcShared_ = src;
    if (!gst_element_link(src, pay)) {
      failPublish(Error("couldn't link the media pipeline"));
      return;
    }
    GstPad* paySrc = gst_element_get_static_pad(pay, "src");
    // Requesting the pad also makes webrtcbin create the transceiver that is read from it below.
    GstPad* sink = gst_element_request_pad_simple(pub_.webrtc, "sink_%u");
    bool linked =
        paySrc != nullptr && sink != nullptr && gst_pad_link(paySrc, sink) == GST_PAD_LINK_OK;
    // webrtcbin describes the track from the caps its pad received, and says it needs
    // negotiating only once every pad has them: the offer waits for that.
    pub_.handlers.push_back(g_signal_connect_data(
        pub_.webrtc, "on-negotiation-needed", G_CALLBACK(&Session::onNegotiationNeeded),
        ref(lk::PUBLISHER), &Session::freeRef, GConnectFlags(0)));
    std::string cid;
    if (sink != nullptr) {
      GstWebRTCRTPTransceiver* trans = nullptr;
      g_object_get(sink, "transceiver", &trans, nullptr);
      if (trans != nullptr) {
        // Without this the offer would also ask to receive media on the publishing connection.
        g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
        // The transceiver's name becomes the track's client id, against which onTrackPublished and
        // onRequestResponse match the server's replies. If there is none, a fixed name is used
        // below.
        cid = GST_OBJECT_NAME(trans);
        gst_object_unref(trans);
      }
      gst_object_unref(sink);
    }
    if (paySrc != nullptr) gst_object_unref(paySrc);
    if (!linked) {
      failPublish(Error("couldn't link the media pipeline"));
      return;
    }
    // Playing lets the caps flow to webrtcbin, which capsArrived reports. The request to the
    // server doesn't wait for that: createOffer brings the two together.
    if (gst_element_set_state(pub_.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      failPublish(Error("couldn't start the media pipeline"));
      return;
    }
    if (cid.empty()) cid = "audio";
    trackCid_ = cid;
    lk::SignalRequest req;
    auto* add = req.mutable_add_track();
    add->set_cid(cid);
    add->set_name(validUtf8(options.name));
    add->set_type(lk::AUDIO);
    add->set_source(toProto(options.source));
    add->set_disable_red(true);
    send(req);
  }

  void onTrackPublished(const lk::TrackPublishedResponse& r) {
    if (r.cid() != trackCid_) return;
    std::lock_guard lock(mu_);
    trackSid_ = r.track().sid();
    // A non-empty trackSid_ is the sign of acceptance that publish waits for, so an empty sid
    // would leave it waiting until its deadline.
    if (trackSid_.empty()) trackSid_ = "?";
    cv_.notify_all();
  }

  void onRequestResponse(const lk::RequestResponse& r) {
    if (r.reason() == lk::RequestResponse::OK) return;
    if (r.request_case() == lk::RequestResponse::kAddTrack && r.add_track().cid() == trackCid_) {
      std::string msg =
          std::string("the media server refused the track: ") + reasonName(r.reason());
      if (!r.message().empty()) msg += ": " + redact(r.message());
      failPublish(Error(msg));
    }
  }

  static void onNegotiationNeeded(GstElement*, gpointer data) {
    postFrom(data, [](Session& s, const Ref&) { s.capsArrived(); });
  }

  void capsArrived() {
    capsReady_ = true;
    if (offerWanted_) createOffer();
  }

  void createOffer() {
    if (tornDown_ || pub_.webrtc == nullptr) return;
    // The offer needs two events, in either order: publish calls here after the server's
    // acceptance, and capsArrived once the caps are known. If the caps came first, this call goes
    // straight on; if they come last, offerWanted_ makes capsArrived call again. Clearing the flag
    // below keeps later negotiation signals from producing a second offer.
    if (!capsReady_) {
      offerWanted_ = true;
      return;
    }
    offerWanted_ = false;
    GstPromise* p = gst_promise_new_with_change_func(&Session::onOfferCreated, ref(lk::PUBLISHER),
                                                     &Session::freeRefNotify);
    // Raised before the emit, because the promise may be answered on another thread before the
    // emit returns, and opDone doesn't count below zero.
    ++pub_.ops;
    g_signal_emit_by_name(pub_.webrtc, "create-offer", nullptr, p);
    gst_promise_unref(p);
  }

  // The description in a promise's reply, or the error it carries.
  static Result<DescPtr> descriptionFrom(GstPromise* promise, const char* field) {
    // Called from the promise's own change callback, so the promise is already settled and this
    // returns at once. The description is taken from the reply as a copy, which the caller then
    // owns through DescPtr.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
      return Error("the media negotiation was interrupted");
    }
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply == nullptr) return Error("the media negotiation gave no answer");
    if (gst_structure_has_field(reply, "error")) {
      GError* raw = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
      GErrorPtr err(raw);
      return Error(std::string("the media negotiation failed: ") +
                   (err ? err->message : "unknown error"));
    }
    GstWebRTCSessionDescription* desc = nullptr;
    gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (desc == nullptr) return Error("the media negotiation gave no description");
    return DescPtr(desc);
  }

  static void onOfferCreated(GstPromise* promise, gpointer data) {
    auto desc = descriptionFrom(promise, "offer");
    // std::function needs a copyable closure and a DescPtr can only be moved, so the result
    // travels in a shared_ptr.
    auto shared = std::make_shared<Result<DescPtr>>(std::move(desc));
    // Counted here on GStreamer's thread and not in the posted work: a stopping loop drops posts,
    // and the count would then stay up and hold settle() until its deadline.
    opDone(data);
    postFrom(data, [shared](Session& s, const Ref&) { s.sendOffer(std::move(*shared)); });
  }

  void sendOffer(Result<DescPtr> desc) {
    if (tornDown_ || pub_.webrtc == nullptr) return;
    if (!desc.ok()) {
      failPublish(desc.error());
      return;
    }
    GCharPtr text(gst_sdp_message_as_text((*desc)->sdp));
    // The mids must be known before local candidates are sent. Those are posted to this same loop,
    // so they go out after the offer below, even if gathering starts at once.
    pub_.mids = midsOf((*desc)->sdp);
    setLocal(pub_, lk::PUBLISHER, desc->get());
    lk::SignalRequest req;
    req.mutable_offer()->set_type("offer");
    req.mutable_offer()->set_sdp(text.get());
    send(req);
  }

  static Result<DescPtr> parseDescription(GstWebRTCSDPType type, const std::string& text) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr) {
      if (sdp != nullptr) gst_sdp_message_free(sdp);
      return Error("the media server sent a session description this client can't read");
    }
    // The new description takes ownership of sdp, which is why it is freed by hand only on the
    // failure path.
    return DescPtr(gst_webrtc_session_description_new(type, sdp));
  }

  void onPublisherAnswer(const lk::SessionDescription& d) {
    if (pub_.webrtc == nullptr) return;
    auto desc = parseDescription(GST_WEBRTC_SDP_TYPE_ANSWER, d.sdp());
    if (!desc.ok()) {
      failPublish(desc.error());
      return;
    }
    GstPromise* p = gst_promise_new_with_change_func(&Session::onRemoteSet, ref(lk::PUBLISHER),
                                                     &Session::freeRefNotify);
    ++pub_.ops;
    g_signal_emit_by_name(pub_.webrtc, "set-remote-description", desc->get(), p);
    gst_promise_unref(p);
  }

  static void onRemoteSet(GstPromise* promise, gpointer data) {
    std::optional<Error> failure;
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
      failure = Error("the media negotiation was interrupted");
    } else if (const GstStructure* reply = gst_promise_get_reply(promise);
               reply != nullptr && gst_structure_has_field(reply, "error")) {
      GError* raw = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
      GErrorPtr err(raw);
      failure = Error(std::string("the media server's session description was refused: ") +
                      (err ? err->message : "unknown error"));
    }
    opDone(data);
    postFrom(data, [failure](Session& s, const Ref& r) { s.remoteSet(r, failure); });
  }

  void remoteSet(const Ref& r, const std::optional<Error>& failure) {
    if (tornDown_) return;
    Pipeline& p = r.target == lk::PUBLISHER ? pub_ : sub_;
    if (failure) {
      // The publisher's failure goes to the publish that is waiting for it. Nobody waits for the
      // receiving side, so its failure ends the session.
      if (r.target == lk::PUBLISHER) {
        failPublish(*failure);
      } else {
        end(*failure);
      }
      return;
    }
    p.remoteSet = true;
    // Candidates that came too early are handed over in their order of arrival, before an answer
    // is asked for.
    for (auto& [mline, cand] : p.pendingCandidates) {
      g_signal_emit_by_name(p.webrtc, "add-ice-candidate", mline, cand.c_str());
      p.lastCandidate = Clock::now();
    }
    p.pendingCandidates.clear();
    if (r.target == lk::SUBSCRIBER) {
      GstPromise* answer = gst_promise_new_with_change_func(
          &Session::onAnswerCreated, ref(lk::SUBSCRIBER, r.id), &Session::freeRefNotify);
      // The offer's id travels in the Ref through both promises, so that sendAnswer can name the
      // offer it replies to.
      ++p.ops;
      g_signal_emit_by_name(p.webrtc, "create-answer", nullptr, answer);
      gst_promise_unref(answer);
    }
  }

  // The server's offer on the receiving connection: it carries only its data channels, which
  // it needs open (and answered) to count us as fully connected.
  void onSubscriberOffer(const lk::SessionDescription& d) {
    if (tornDown_) return;
    // Built on the first offer and then kept: when the server renegotiates, the new description is
    // set on the same webrtcbin.
    if (sub_.pipeline == nullptr) {
      if (!startPipeline(sub_, "subscriber", lk::SUBSCRIBER)) {
        end(Error("couldn't create the receiving media pipeline"));
        return;
      }
      sub_.handlers.push_back(
          g_signal_connect(sub_.webrtc, "pad-added", G_CALLBACK(&Session::onIncomingPad), nullptr));
      if (gst_element_set_state(sub_.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        end(Error("couldn't start the receiving media pipeline"));
        return;
      }
    }
    auto desc = parseDescription(GST_WEBRTC_SDP_TYPE_OFFER, d.sdp());
    if (!desc.ok()) {
      end(desc.error());
      return;
    }
    // Candidates that arrive while this offer is being applied are queued until remoteSet runs.
    sub_.remoteSet = false;
    GstPromise* p = gst_promise_new_with_change_func(
        &Session::onRemoteSet, ref(lk::SUBSCRIBER, d.id()), &Session::freeRefNotify);
    ++sub_.ops;
    g_signal_emit_by_name(sub_.webrtc, "set-remote-description", desc->get(), p);
    gst_promise_unref(p);
  }

  // Media we never asked for still needs somewhere to go.
  static void onIncomingPad(GstElement* webrtc, GstPad* pad, gpointer) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink == nullptr) return;
    // This runs on a GStreamer thread and touches no session state, so it gets no Ref. With async
    // off, the added sink doesn't make the pipeline wait for a first buffer. The sink must be
    // brought to its parent's state before the pads are linked, or it would refuse the data.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    GstObject* parent = gst_element_get_parent(webrtc);
    if (parent == nullptr) {
      gst_object_unref(sink);
      return;
    }
    gst_bin_add(GST_BIN(parent), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    gst_object_unref(parent);
  }

  static void onAnswerCreated(GstPromise* promise, gpointer data) {
    auto desc = descriptionFrom(promise, "answer");
    auto shared = std::make_shared<Result<DescPtr>>(std::move(desc));
    opDone(data);
    postFrom(data, [shared](Session& s, const Ref& r) { s.sendAnswer(r, std::move(*shared)); });
  }

  void sendAnswer(const Ref& r, Result<DescPtr> desc) {
    if (tornDown_ || sub_.webrtc == nullptr) return;
    if (!desc.ok()) {
      end(desc.error());
      return;
    }
    GCharPtr text(gst_sdp_message_as_text((*desc)->sdp));
    sub_.mids = midsOf((*desc)->sdp);
    setLocal(sub_, lk::SUBSCRIBER, desc->get());
    lk::SignalRequest req;
    req.mutable_answer()->set_type("answer");
    req.mutable_answer()->set_sdp(text.get());
    req.mutable_answer()->set_id(r.id);
    send(req);
  }

  void setLocal(Pipeline& p, int target, GstWebRTCSessionDescription* desc) {
    GstPromise* done = gst_promise_new_with_change_func(&Session::onLocalSet, ref(target),
                                                        &Session::freeRefNotify);
    ++p.ops;
    // Gathering starts once the first description is in place; count it from now so that there
    // is no moment between the two when the pipeline looks idle. A later description (the
    // server renegotiating) reuses the bundled transport and gathers nothing new.
    GstWebRTCICEGatheringState gathered = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(p.webrtc, "ice-gathering-state", &gathered, nullptr);
    // Once gathering is complete, no further change of state would come to clear the flag, and the
    // teardown would then wait the full kSettle for nothing.
    if (gathered != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) p.gathering = true;
    g_signal_emit_by_name(p.webrtc, "set-local-description", desc, done);
    gst_promise_unref(done);
  }

  static void onLocalSet(GstPromise*, gpointer data) { opDone(data); }

  // The pipeline a callback's Ref points at, called on the calling thread.
  static void withPipeline(gpointer data, const std::function<void(Pipeline&)>& fn) {
    // The strong reference holds the session for the length of the call. Restrict the function to
    // the pipeline's atomics, as the other fields belong to the loop's thread.
    Ref copy = readRef(data);
    if (auto s = copy.session.lock()) fn(copy.target == lk::PUBLISHER ? s->pub_ : s->sub_);
  }

  static void opDone(gpointer data) {
    withPipeline(data, [](Pipeline& p) {
      // Lowers the count but not below zero: 1 becomes 0, and 0 stays 0. A failed weak exchange
      // reloads n, so the loop tries again with the current value.
      int n = p.ops.load();
      while (n > 0 && !p.ops.compare_exchange_weak(n, n - 1)) {
      }
    });
  }

  static void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    withPipeline(data, [](Pipeline& p) { p.gathering = false; });
  }

  static void onLocalCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    std::string cand = candidate != nullptr ? candidate : "";
    postFrom(data,
             [mline, cand](Session& s, const Ref& r) { s.sendCandidate(r.target, mline, cand); });
  }

  void sendCandidate(int target, guint mline, const std::string& candidate) {
    // An empty candidate marks the end of gathering and isn't passed on to the server.
    if (tornDown_ || candidate.empty()) return;
    const Pipeline& p = target == lk::PUBLISHER ? pub_ : sub_;
    Json init;
    init["candidate"] = candidate;
    init["sdpMid"] = mline < p.mids.size() ? p.mids[mline] : std::to_string(mline);
    init["sdpMLineIndex"] = mline;
    lk::SignalRequest req;
    req.mutable_trickle()->set_candidateinit(writeJson(init));
    req.mutable_trickle()->set_target(static_cast<lk::SignalTarget>(target));
    send(req);
  }

  void onRemoteCandidate(const lk::TrickleRequest& t) {
    auto parsed = readFirstJson(t.candidateinit());
    if (!parsed.ok()) return;
    std::string cand;
    std::int64_t mline = 0;
    (void)readString(*parsed, "candidate", cand);
    (void)readInt64(*parsed, "sdpMLineIndex", mline);
    // webrtcbin takes anything without the prefix as the end of the candidates.
    if (cand.rfind("candidate:", 0) != 0 && cand.rfind("a=candidate:", 0) != 0) return;
    // An index that is negative or above 64 becomes 0, so 70 is treated as the first section. The
    // later cast to an unsigned type relies on the lower bound.
    if (mline < 0 || mline > 64) mline = 0;
    Pipeline& p = t.target() == lk::SUBSCRIBER ? sub_ : pub_;
    if (p.webrtc == nullptr || !p.remoteSet) {
      // webrtcbin needs the remote description before it can take candidates. The queue holds at
      // most 256; further ones are dropped.
      if (p.pendingCandidates.size() < 256)
        p.pendingCandidates.emplace_back(static_cast<guint>(mline), cand);
      return;
    }
    g_signal_emit_by_name(p.webrtc, "add-ice-candidate", static_cast<guint>(mline), cand.c_str());
    p.lastCandidate = Clock::now();
  }

  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    postFrom(data, [state](Session& s, const Ref& r) { s.connectionState(r.target, state); });
  }

  void connectionState(int target, GstWebRTCPeerConnectionState state) {
    if (tornDown_) return;
    // A failure of either connection ends the session, but only the publisher's success is
    // recorded, since sending doesn't depend on the receiving one being up.
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) {
      end(Error(target == lk::PUBLISHER ? "the media connection to the server failed"
                                        : "the receiving connection to the media server failed"));
      return;
    }
    if (target == lk::PUBLISHER && state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
      std::lock_guard lock(mu_);
      pubConnected_ = true;
      cv_.notify_all();
    }
  }

  // The last work on the loop: frees everything, then ends the loop once the calls still under
  // way have called back (they reference this session).
  void teardown() {
    // Set first, so that work and callbacks running from here on return early. settle and finish
    // go on by timer instead of blocking, because the operations they wait for need this loop to
    // call back. Their waits are limited to about 2 s and 3 s.
    tornDown_ = true;
    ping_.reset();
    if (cancel_) g_cancellable_cancel(cancel_.get());
    if (ws_) {
      // Closing the socket could still emit "closed", and the handlers hold a bare pointer to the
      // session, so they are removed before the close.
      g_signal_handlers_disconnect_by_data(ws_.get(), this);
      if (soup_websocket_connection_get_state(ws_.get()) == SOUP_WEBSOCKET_STATE_OPEN) {
        soup_websocket_connection_close(ws_.get(), SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
      }
      ws_.reset();
    }
    settleDeadline_ = Clock::now() + kSettle;
    settle();
  }

  // Waits, on the loop, for the pipelines to be idle (bounded), then stops them.
  void settle() {
    // Checked again every 5 ms. When the deadline passes, both pipelines are stopped even if one
    // is still busy.
    if ((pub_.busy() || sub_.busy()) && Clock::now() < settleDeadline_) {
      later<&Session::settle>(5);
      return;
    }
    stopPipeline(pub_);
    stopPipeline(sub_);
    // The pipeline owned the appsrc, so this pointer is no longer valid once the pipeline has been
    // released.
    appsrcShared_ = nullptr;
    if (soup_) soup_session_abort(soup_.get());
    drainDeadline_ = Clock::now() + kAsyncDrain;
    finish();
  }

  void finish() {
    // The outstanding callbacks should run while the soup session and the cancellable still exist,
    // so those are released only here, on the loop's own thread. Quitting comes last, as it lets
    // the thread end and stop() return.
    if (pendingAsync_ == 0 || Clock::now() >= drainDeadline_) {
      msg_.reset();
      soup_.reset();
      cancel_.reset();
      loop.quit();
      return;
    }
    later<&Session::finish>(10);
  }

  // Runs `step` again on the loop after `ms` milliseconds.
  template <void (Session::*step)()>
  void later(guint ms) {
    // The context keeps the attached timer until it has fired, so our reference can go at once.
    // The step is a template argument because a C callback needs a lambda without captures.
    GSource* t = g_timeout_source_new(ms);
    g_source_set_callback(
        t,
        [](gpointer data) -> gboolean {
          (static_cast<Session*>(data)->*step)();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(t, loop.context());
    g_source_unref(t);
  }

  const std::string token_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool joined_ = false;
  bool left_ = false;
  bool wsClosed_ = false;
  bool pubConnected_ = false;
  bool subscriberPrimary_ = false;
  std::string roomName_;
  std::string identity_;
  std::string trackSid_;
  std::optional<Error> publishError_;
  // Set once and not cleared, so later waits return the same reason unless their own condition
  // already holds.
  std::optional<Error> ended_;
  std::shared_ptr<TrackBinding> binding_;
  GstElement* appsrcShared_ = nullptr;  // the publisher's appsrc; the pipeline holds it

  // Loop thread only.
  Endpoints endpoints_;
  GPtr<SoupSession> soup_;
  GPtr<GCancellable> cancel_;
  GPtr<SoupMessage> msg_;
  GPtr<SoupWebsocketConnection> ws_;
  std::string wsError_;
  std::string refusalHead_;
  GSourcePtr ping_;
  std::int64_t pingIntervalMs_ = 5000;
  std::int64_t pingTimeoutMs_ = 15000;
  std::int64_t lastPongMs_ = 0;
  std::int64_t rttMs_ = 0;
  Pipeline pub_;
  Pipeline sub_;
  std::string trackCid_;
  bool capsReady_ = false;
  bool offerWanted_ = false;
  int pendingAsync_ = 0;
  bool tornDown_ = false;
  Clock::time_point drainDeadline_{};
  Clock::time_point settleDeadline_{};
};

// --- LocalSampleTrack ---

LocalSampleTrack::LocalSampleTrack(CodecCapability codec)
    : codec_(std::move(codec)), binding_(std::make_shared<TrackBinding>()) {}

LocalSampleTrack::~LocalSampleTrack() = default;

Result<std::shared_ptr<LocalSampleTrack>> LocalSampleTrack::Create(const CodecCapability& codec) {
  // The type is compared without regard to case. The arguments are checked before GStreamer, so a
  // wrong codec is reported even where the plugins are missing. The channel count accepted here
  // goes into the appsrc caps unchanged.
  if (lowercase(codec.mimeType) != "audio/opus") {
    return Error("the codec " + codec.mimeType + " is not supported: only audio/opus is");
  }
  if (codec.clockRate != 48000) return Error("Opus tracks run at 48000 Hz");
  if (codec.channels != 1 && codec.channels != 2) return Error("Opus tracks have 1 or 2 channels");
  if (auto ready = gstReady(); !ready.ok()) return ready.error();
  return std::shared_ptr<LocalSampleTrack>(new LocalSampleTrack(codec));
}

Result<void> LocalSampleTrack::WriteSample(const Sample& sample) {
  auto& b = *binding_;
  // Held across the push, so that end() can't release the appsrc in the middle. The push doesn't
  // wait for room, as startPublisher turned blocking off.
  std::lock_guard lock(b.mu);
  if (b.ended) return *b.ended;
  auto duration = static_cast<std::uint64_t>(std::max<std::int64_t>(0, sample.duration.count()));
  // An empty sample moves the clock only while the track is published. With 20 ms samples of which
  // the second is empty, the first and third carry 0 and 40000000 ns, so later audio keeps its
  // place in time. Before publishing, nextPts stays at 0.
  if (b.appsrc == nullptr || sample.data.empty()) {
    // Not published yet (dropped), or nothing to send: time still moves on.
    if (b.appsrc != nullptr) b.nextPts += duration;
    return {};
  }
  // Copies the bytes, so the caller's packet may be reused or freed as soon as this returns.
  GstBuffer* buf = gst_buffer_new_memdup(sample.data.data(), sample.data.size());
  GST_BUFFER_PTS(buf) = b.nextPts;
  GST_BUFFER_DURATION(buf) = duration;
  b.nextPts += duration;
  // The push takes over the buffer even when it fails, so there is nothing to release. nextPts has
  // already moved on, so a refused frame leaves a gap instead of shifting the ones after it.
  GstFlowReturn flow = gst_app_src_push_buffer(b.appsrc, buf);
  if (flow != GST_FLOW_OK) {
    return Error(std::string("the track couldn't take the frame: ") + gst_flow_get_name(flow));
  }
  return {};
}

// --- Room ---

Room::Room(std::shared_ptr<Session> s) : s_(std::move(s)) {}

// May block while the server closes the connection and the loop's thread ends, so a Room must not
// be destroyed on that thread.
Room::~Room() { Leave(DisconnectReason::ClientInitiated); }

Result<std::unique_ptr<Room>> Room::Join(const Scope& scope, const std::string& url,
                                         const std::string& token, const JoinOptions& options) {
  if (auto err = scope.err()) return *err;
  auto ep = endpointsFor(url, options.autoSubscribe);
  if (!ep.ok()) return ep.error();
  if (auto ready = gstReady(); !ready.ok()) return ready.error();
  auto s = std::make_shared<Session>(token);
  s->connect(*ep);
  if (auto err = s->waitJoined(scope, options.timeout)) {
    // Needed on failure: otherwise the loop would end through its destructor with a bare quit and
    // no teardown, while libsoup calls might still hold a bare pointer to the session.
    s->shutdown();
    return *err;
  }
  return std::unique_ptr<Room>(new Room(std::move(s)));
}

Result<void> Room::PublishTrack(const Scope& scope, LocalSampleTrack& track,
                                const PublishOptions& options) {
  if (auto err = scope.err()) return *err;
  return s_->publish(scope, track.binding_, track.codec(), options);
}

void Room::Leave(DisconnectReason reason) {
  // The session object is kept after leaving, so the room's name, the identity and the reason of
  // the end can still be read.
  if (s_) s_->leave(reason);
}

std::string Room::name() const { return s_->roomName(); }
std::string Room::identity() const { return s_->identity(); }
bool Room::subscriberPrimary() const { return s_->subscriberPrimary(); }
std::optional<Error> Room::ended() const { return s_->ended(); }

}  // namespace belvane::rtc

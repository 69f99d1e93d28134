// The sound server backend on Linux: libpulse, which speaks to PulseAudio and to PipeWire's
// pipewire-pulse alike. This file holds the connection's questions (the listing, the probe of a
// source); the capture streams and their encoding live in sound_server_stream_linux.cpp.
//
// Threads: listing and probing run a connection of their own on the calling thread.
#include <pulse/introspect.h>

#include <algorithm>

#include "feeds/sound_server.h"
#include "feeds/sound_server_pulse_linux.h"

namespace belvane::soundserver {

namespace pulse {

namespace {

// What the server says about one source, looked up by name.
struct Lookup {
  bool done = false;
  bool failed = false;  // the server answered with an error (no such source, mostly)
  SourceInfo info;
};

void onSourceByName(pa_context*, const pa_source_info* i, int eol, void* userdata) {
  auto* l = static_cast<Lookup*>(userdata);
  if (eol < 0) {
    l->failed = true;
    l->done = true;
  } else if (eol > 0) {
    l->done = true;
  } else if (i != nullptr) {
    l->info.found = true;
    l->info.index = i->index;
    l->info.description = i->description != nullptr ? i->description : "";
    l->info.map = i->channel_map;
  }
}

}  // namespace

Result<SourceInfo> lookUp(Connection& conn, const Scope& scope, Clock::time_point deadline,
                          const std::string& source) {
  Lookup l;
  OperationOwner op{
      pa_context_get_source_info_by_name(conn.context(), source.c_str(), onSourceByName, &l)};
  if (op.op == nullptr) return serverLost(source);
  switch (conn.runUntil(scope, deadline, [&] { return l.done; })) {
    case Outcome::Done:
      break;
    case Outcome::Cancelled:
      return *scope.err();
    case Outcome::TimedOut:
      return noAnswer(source);
    case Outcome::Failed:
      return serverLost(source);
  }
  if (!l.info.found) return gone(source);
  rememberDescription(source, l.info.description);
  if (l.info.map.channels == 0) return noChannels(source);
  return l.info;
}

Result<std::unique_ptr<Connection>> connectFor(const Scope& scope, Clock::time_point deadline,
                                               const std::string& source) {
  auto conn = std::make_unique<Connection>();
  switch (conn->connect(scope, deadline)) {
    case Outcome::Done:
      return conn;
    case Outcome::Cancelled:
      return *scope.err();
    case Outcome::TimedOut:
      return noAnswer(source);
    case Outcome::Failed:
      break;
  }
  return noServer(source);
}

}  // namespace pulse

namespace {

using pulse::Connection;
using pulse::OperationOwner;
using pulse::Outcome;

// --- the listing ---

struct Listing {
  bool done = false;
  std::vector<Source> sources;
};

void onSourceListed(pa_context*, const pa_source_info* i, int eol, void* userdata) {
  auto* l = static_cast<Listing*>(userdata);
  if (eol != 0) {
    l->done = true;
    return;
  }
  if (i == nullptr || i->name == nullptr) return;
  l->sources.push_back({i->name, i->description != nullptr ? i->description : "",
                        i->monitor_of_sink != PA_INVALID_INDEX});
}

}  // namespace

bool supported() { return true; }

std::vector<AudioInput> inputs(const Scope& scope) {
  if (scope.cancelled()) return {};
  const auto deadline = Clock::now() + pulse::kAnswerBound;
  Connection conn;
  if (conn.connect(scope, deadline) != Outcome::Done) return {};
  Listing l;
  OperationOwner op{pa_context_get_source_info_list(conn.context(), onSourceListed, &l)};
  if (op.op == nullptr) return {};
  if (conn.runUntil(scope, deadline, [&] { return l.done; }) != Outcome::Done) return {};
  for (const auto& s : l.sources) rememberDescription(s.name, s.description);
  return inputsOf(l.sources);
}

Result<int> channels(const Scope& scope, const std::string& device) {
  const std::string source = sourceOf(device).value_or(device);
  const auto deadline = Clock::now() + pulse::kAnswerBound;
  auto conn = pulse::connectFor(scope, deadline, source);
  if (!conn) return conn.error();
  auto info = pulse::lookUp(**conn, scope, deadline, source);
  if (!info) return info.error();
  return std::min<int>(info->map.channels, kMaxChannels);
}

}  // namespace belvane::soundserver

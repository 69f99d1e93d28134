#include "rtc/peer.h"

#include "rtc/lean_peer.h"
#include "rtc/webrtcbin_peer.h"

namespace belvane::rtc {

std::shared_ptr<Peer> Peer::Make(MediaStack stack, std::shared_ptr<Loop> loop, PeerKind kind,
                                 Events events) {
  // The receiving connection carries only the server's data channels: webrtcbin's SCTP.
  if (stack == MediaStack::Lean && kind == PeerKind::Publisher) {
    return LeanPeer::Make(std::move(loop), kind, std::move(events));
  }
  return WebrtcbinPeer::Make(std::move(loop), kind, std::move(events));
}

}  // namespace belvane::rtc

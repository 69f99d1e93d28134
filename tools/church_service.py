#!/usr/bin/env python3
"""A stand-in for the Quoril church service, for tests and demos (loopback only, standard library).

    tools/church_service.py [--port 0] [--code 123456] [--comms DATA/comms.json] [--feed 3:Pulpit:room-a]

Prints the port it listens on as the first line of stdout once ready, then the pairing code.
The bridge's side, under any base path:
    POST <base>/account/api/comms/bridge/pair       body {apiKey, apiSecret, channels, code, deviceName, url}
    POST <base>/account/api/comms/bridge/heartbeat  Authorization: Bearer <token>; answers {"feeds": [...]}
Each planned feed gets a fresh LiveKit access token (JWT HS256 signed with the API secret handed over
at pairing, or given with --api-key/--api-secret/--comms). Control, for tests and people:
    POST /control/plan      {"feeds": [{"feedId", "danteChannel", "label", "room", "closesAt"}],
                             "canSubscribe": "false" | "omit", "ttl": seconds}
    POST /control/mode      {"for": "heartbeat" | "pair", "mode": "normal" | "status" | "error" | "stall"
                             | "redirect", "status": 500, "error": "text", "body": "raw text",
                             "contentType": "...", "seconds": 25, "location": "..."}
    POST /control/pairing   {"token", "apiKey", "apiSecret", "church"}: as if paired
    POST /control/forget    drops every bearer token (heartbeats then get 401)
    POST /control/reset     forgets the requests seen
    GET  /control/requests  [{"endpoint", "method", "path", "headers": [[name, value]], "body", "time",
                              "status", "answer"}]  (?kind=heartbeat or ?kind=pair for one kind)
    GET  /control/state     {"apiKey", "apiSecret", "tokens", "church", "bridgeId", "plan"}
"""

import argparse
import base64
import hashlib
import hmac
import json
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

API_PREFIX = "/account/api/comms/bridge/"


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")


def mint_token(api_key, api_secret, identity, room, can_subscribe, ttl, now=None):
    """A LiveKit access token allowing `identity` to join `room` and publish."""
    now = int(time.time() if now is None else now)
    video = {"room": room, "roomJoin": True, "canPublish": True}
    if can_subscribe == "false":
        video["canSubscribe"] = False
    claims = {"iss": api_key, "sub": identity, "name": identity, "nbf": now - 5, "exp": now + ttl,
              "video": video}
    header = {"alg": "HS256", "typ": "JWT"}
    signing_input = (b64url(json.dumps(header, separators=(",", ":")).encode()) + "." +
                     b64url(json.dumps(claims, separators=(",", ":")).encode()))
    sig = hmac.new(api_secret.encode(), signing_input.encode(), hashlib.sha256).digest()
    return signing_input + "." + b64url(sig)


class State:
    def __init__(self, args):
        self.lock = threading.RLock()  # handlers answer while holding it
        self.code = args.code or "%06d" % secrets.randbelow(1000000)
        self.church = args.church
        self.api_key = args.api_key
        self.api_secret = args.api_secret
        self.tokens = set(args.token or [])
        self.bridge_id = "bridge-" + secrets.token_hex(4)
        self.can_subscribe = args.can_subscribe
        self.ttl = args.ttl
        self.feeds = []
        for feed in args.feed or []:
            channel, label, room = feed.split(":", 2)
            self.feeds.append({"feedId": "feed-" + room, "danteChannel": int(channel),
                               "label": label, "room": room, "closesAt": ""})
        self.modes = {"heartbeat": {"mode": "normal"}, "pair": {"mode": "normal"}}
        self.requests = []
        if args.comms:
            with open(args.comms) as f:
                cfg = json.load(f)
            self.api_key = cfg.get("apiKey", self.api_key)
            self.api_secret = cfg.get("apiSecret", self.api_secret)
            if cfg.get("token"):
                self.tokens.add(cfg["token"])
            self.church = cfg.get("church") or self.church


class Handler(BaseHTTPRequestHandler):
    server_version = "QuorilStandIn/1"
    state = None  # set in main

    def log_message(self, fmt, *args):  # quiet: tests read stdout
        pass

    def _send(self, status, body=b"", content_type="application/json", headers=()):
        if isinstance(body, str):
            body = body.encode()
        seen = getattr(self, "seen", None)
        if seen is not None:  # what the bridge was told, for /control/requests
            with self.state.lock:
                seen["status"] = status
                seen["answer"] = body.decode("utf-8", "replace")
        self.send_response(status)
        if body:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status, value):
        self._send(status, json.dumps(value))

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        st = self.state
        if self.path.startswith("/control/requests"):
            with st.lock:
                seen = list(st.requests)
            if "kind=" in self.path:
                kind = self.path.split("kind=", 1)[1]
                seen = [r for r in seen if r["endpoint"] == kind]
            return self._json(200, seen)
        if self.path == "/control/state":
            with st.lock:
                return self._json(200, {"apiKey": st.api_key, "apiSecret": st.api_secret,
                                        "tokens": sorted(st.tokens), "church": st.church,
                                        "bridgeId": st.bridge_id, "code": st.code,
                                        "plan": st.feeds})
        self._json(404, {"error": "no such page"})

    def do_POST(self):
        body = self._body()
        path = self.path.split("?", 1)[0]
        if path.startswith("/control/"):
            return self._control(path[len("/control/"):], body)
        if API_PREFIX in path:
            endpoint = path.rsplit(API_PREFIX, 1)[1]
            if endpoint in ("pair", "heartbeat"):
                return self._bridge(endpoint, body)
        self._json(404, {"error": "no such page"})

    # The bridge's two requests.
    def _bridge(self, endpoint, body):
        st = self.state
        with st.lock:
            self.seen = {"endpoint": endpoint, "method": self.command, "path": self.path,
                         "headers": [[k, v] for k, v in self.headers.items()],
                         "body": body.decode("utf-8", "replace"), "time": time.time()}
            st.requests.append(self.seen)
            mode = dict(st.modes[endpoint])
        kind = mode.get("mode", "normal")
        if kind == "stall":
            time.sleep(float(mode.get("seconds", 30)))
        elif kind == "status":
            return self._send(int(mode.get("status", 500)), mode.get("body", ""),
                              mode.get("contentType", "application/json"))
        elif kind == "error":
            return self._json(int(mode.get("status", 500)), {"error": mode.get("error", "")})
        elif kind == "redirect":
            headers = [("Location", mode["location"])] if mode.get("location") else []
            return self._send(int(mode.get("status", 307)), headers=headers)
        try:
            request = json.loads(body or b"null")
        except ValueError:
            return self._json(400, {"error": "The request is not JSON."})
        if not isinstance(request, dict):
            return self._json(400, {"error": "The request is not a JSON object."})
        if endpoint == "pair":
            return self._pair(request)
        return self._heartbeat()

    def _pair(self, request):
        st = self.state
        if self.headers.get("Authorization"):
            return self._json(400, {"error": "Pairing takes no bearer token."})
        with st.lock:
            if request.get("code") != st.code:
                return self._json(400, {"error": "That pairing code is not valid."})
            if not request.get("apiKey") or not request.get("apiSecret"):
                return self._json(400, {"error": "The bridge sent no API key and secret."})
            st.api_key, st.api_secret = request["apiKey"], request["apiSecret"]
            token = secrets.token_urlsafe(24)
            st.tokens.add(token)
            answer = {"token": token, "bridgeId": st.bridge_id, "church": st.church}
        self._json(200, answer)

    def _heartbeat(self):
        st = self.state
        auth = self.headers.get("Authorization", "")
        with st.lock:
            if not auth.startswith("Bearer ") or auth[len("Bearer "):] not in st.tokens:
                return self._send(401, "")
            feeds = []
            for feed in st.feeds:
                planned = dict(feed)
                planned["token"] = mint_token(st.api_key or "", st.api_secret or "",
                                              "belvane-" + st.bridge_id, feed["room"],
                                              st.can_subscribe, st.ttl)
                feeds.append(planned)
        self._json(200, {"feeds": feeds})

    # Control of the stand-in.
    def _control(self, what, body):
        st = self.state
        try:
            value = json.loads(body or b"{}")
        except ValueError:
            return self._json(400, {"error": "control bodies are JSON"})
        with st.lock:
            if what == "plan":
                st.feeds = [{"feedId": f.get("feedId", "feed-" + f["room"]),
                             "danteChannel": int(f["danteChannel"]), "label": f.get("label", ""),
                             "room": f["room"], "closesAt": f.get("closesAt", "")}
                            for f in value.get("feeds", [])]
                can_subscribe = value.get("canSubscribe", st.can_subscribe)
                st.can_subscribe = "false" if can_subscribe in (False, "false") else "omit"
                st.ttl = int(value.get("ttl", st.ttl))
            elif what == "mode":
                st.modes[value.get("for", "heartbeat")] = value
            elif what == "pairing":
                if value.get("token"):
                    st.tokens.add(value["token"])
                st.api_key = value.get("apiKey", st.api_key)
                st.api_secret = value.get("apiSecret", st.api_secret)
                st.church = value.get("church", st.church)
            elif what == "forget":
                st.tokens.clear()
            elif what == "reset":
                st.requests.clear()
            else:
                return self._json(404, {"error": "no such control"})
        self._json(200, {"ok": True})


def main():
    p = argparse.ArgumentParser(description="Stand-in Quoril church service (loopback only)")
    p.add_argument("--host", default="127.0.0.1", help="loopback address to bind")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port")
    p.add_argument("--code", default="", help="the accepted pairing code (random when empty)")
    p.add_argument("--church", default="Grace Chapel")
    p.add_argument("--token", action="append", help="a bearer token accepted without pairing")
    p.add_argument("--api-key", default=None)
    p.add_argument("--api-secret", default=None)
    p.add_argument("--comms", help="a comms.json to take the token, key and secret from")
    p.add_argument("--feed", action="append", help="a planned feed CHANNEL:LABEL:ROOM")
    p.add_argument("--can-subscribe", choices=["false", "omit"], default="omit",
                   help="write canSubscribe false in room tokens, or leave it out")
    p.add_argument("--ttl", type=int, default=6 * 3600, help="room token lifetime in seconds")
    args = p.parse_args()
    if args.host not in ("127.0.0.1", "::1", "localhost"):
        p.error("the stand-in serves loopback only")

    Handler.state = State(args)
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    print("pairing code:", Handler.state.code, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())

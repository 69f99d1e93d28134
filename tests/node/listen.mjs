// Listens to every feed the bridge has, the way a phone in the church would, and prints once a
// second each feed's label and the dominant frequency of its audio over the last 200 ms:
//
//   16:04:11  Stage left 200 Hz | Pastor 600 Hz | Band 1000 Hz
//
// The feeds come from the bridge's status document, polled every second; the listener joins each
// room it names with a token of its own (key and secret from LIVEKIT_API_KEY and
// LIVEKIT_API_SECRET), subscribes to the track named after the feed's label and follows rooms
// as they come and go. On SIGINT or SIGTERM it leaves, prints what it heard, and ends; with
// --expect it ends with status 1 unless every named label was heard at its frequency (±15 Hz).
//
// node listen.mjs [--status http://127.0.0.1:4457/status.json] [--url ws://127.0.0.1:7880]
//                 [--expect "Stage left=200,Pastor=600,Band=1000"] [--json]
import { AudioStream, Room, RoomEvent, TrackKind, dispose } from '@livekit/rtc-node';
import { AccessToken } from 'livekit-server-sdk';
import { RATE, dominant } from './tones.mjs';

const args = {};
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (!a.startsWith('--')) continue;
  const next = process.argv[i + 1];
  if (next === undefined || next.startsWith('--')) {
    args[a.slice(2)] = true;
  } else {
    args[a.slice(2)] = next;
    i++;
  }
}
const statusURL = args.status || 'http://127.0.0.1:4457/status.json';
const serverURL = args.url || 'ws://127.0.0.1:7880';
const apiKey = process.env.LIVEKIT_API_KEY;
const apiSecret = process.env.LIVEKIT_API_SECRET;
const expect = new Map();
if (typeof args.expect === 'string') {
  for (const item of args.expect.split(',')) {
    const at = item.lastIndexOf('=');
    if (at > 0) expect.set(item.slice(0, at), Number(item.slice(at + 1)));
  }
}

const WINDOW = RATE / 5; // 200 ms: 5 Hz resolution, enough to tell 200, 600 and 1000 Hz apart
const FRESH_MS = 500; // a track with no frame for this long is not heard any more
const SILENT_RMS = 0.02; // the tones are sines of amplitude 0.5 (RMS 0.35)

// One room the listener is in: the last WINDOW samples of the feed's track, in a ring.
class Listening {
  constructor(roomName, label) {
    this.roomName = roomName;
    this.label = label;
    this.room = new Room();
    this.ring = new Float32Array(WINDOW);
    this.at = 0;
    this.filled = 0;
    this.lastFrame = 0;
    this.closed = false;
    this.connect();
  }

  async connect() {
    while (!this.closed) {
      try {
        const at = new AccessToken(apiKey, apiSecret, {
          identity: `listener-${process.pid}-${this.roomName}`,
          ttl: '1h',
        });
        at.addGrant({ room: this.roomName, roomJoin: true, canSubscribe: true, canPublish: false });
        const ended = new Promise((resolve) => this.room.once(RoomEvent.Disconnected, resolve));
        this.room.on(RoomEvent.TrackSubscribed, (track, publication) => {
          if (track.kind !== TrackKind.KIND_AUDIO || publication.name !== this.label) return;
          this.read(track);
        });
        await this.room.connect(serverURL, await at.toJwt(), { autoSubscribe: true });
        await ended; // the media server went away: join again once it is back
      } catch {
        // not there yet
      }
      if (this.closed) break;
      this.room.removeAllListeners();
      this.room = new Room();
      await new Promise((r) => setTimeout(r, 1000));
    }
  }

  async read(track) {
    const stream = new AudioStream(track, { sampleRate: RATE, numChannels: 1 });
    try {
      for await (const frame of stream) {
        if (this.closed) break;
        const ch = frame.channels;
        for (let i = 0; i < frame.samplesPerChannel; i++) {
          this.ring[this.at] = frame.data[i * ch] / 32768;
          this.at = (this.at + 1) % WINDOW;
        }
        this.filled = Math.min(WINDOW, this.filled + frame.samplesPerChannel);
        this.lastFrame = Date.now();
      }
    } catch {
      // the track ended
    }
  }

  // The dominant frequency heard lately, or 0 when nothing (or near silence) came for a while.
  heard() {
    if (this.filled < WINDOW || Date.now() - this.lastFrame > FRESH_MS) return 0;
    const x = new Float32Array(WINDOW);
    x.set(this.ring.subarray(this.at));
    x.set(this.ring.subarray(0, this.at), WINDOW - this.at);
    let sum = 0;
    for (const v of x) sum += v * v;
    if (Math.sqrt(sum / WINDOW) < SILENT_RMS) return 0;
    return dominant(x);
  }

  async close() {
    this.closed = true;
    await this.room.disconnect().catch(() => {});
  }
}

const rooms = new Map(); // room name -> Listening
const heardAt = new Map(); // label -> {hz -> seconds heard}

async function feeds() {
  try {
    const res = await fetch(statusURL, { signal: AbortSignal.timeout(2000) });
    const status = await res.json();
    return Array.isArray(status.feeds) ? status.feeds : [];
  } catch {
    return null; // the bridge is not answering: keep what we have
  }
}

const clock = () => new Date().toTimeString().slice(0, 8);

async function tick() {
  const rows = await feeds();
  if (rows !== null) {
    const wanted = new Map(rows.map((f) => [f.room, f]));
    for (const [name, l] of rooms) {
      if (!wanted.has(name)) {
        rooms.delete(name);
        l.close();
      }
    }
    for (const [name, f] of wanted) {
      if (!rooms.has(name)) rooms.set(name, new Listening(name, f.label));
    }
  }
  const parts = [];
  const report = [];
  for (const [name, l] of [...rooms].sort((a, b) => a[0].localeCompare(b[0]))) {
    const hz = l.heard();
    const row = rows?.find((f) => f.room === name);
    report.push({ room: name, label: l.label, hz, live: row ? row.live : null });
    if (hz > 0) {
      parts.push(`${l.label} ${hz} Hz`);
      const counts = heardAt.get(l.label) || new Map();
      counts.set(hz, (counts.get(hz) || 0) + 1);
      heardAt.set(l.label, counts);
    } else if (row && row.error) {
      parts.push(`${l.label} (${row.error})`);
    } else {
      parts.push(`${l.label} (silent)`);
    }
  }
  if (args.json) {
    process.stdout.write(JSON.stringify({ event: 'tick', feeds: report }) + '\n');
  } else if (rows === null) {
    process.stdout.write(`${clock()}  (the bridge's status page is not answering)\n`);
  } else {
    process.stdout.write(`${clock()}  ${parts.length ? parts.join(' | ') : '(no feeds yet)'}\n`);
  }
}

let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  clearInterval(timer);
  await Promise.all([...rooms.values()].map((l) => l.close()));
  let ok = true;
  const summary = [];
  for (const [label, counts] of heardAt) {
    const seconds = [...counts.values()].reduce((a, b) => a + b, 0);
    const top = [...counts].sort((a, b) => b[1] - a[1])[0][0];
    summary.push(`${label}: ${top} Hz in most of ${seconds} s heard`);
  }
  for (const [label, hz] of expect) {
    const counts = heardAt.get(label);
    const near = counts ? [...counts].filter(([f]) => Math.abs(f - hz) <= 15) : [];
    if (near.length === 0) {
      ok = false;
      summary.push(`${label}: never heard at ${hz} Hz`);
    }
  }
  process.stdout.write(`heard: ${summary.length ? summary.join('; ') : 'nothing'}\n`);
  await dispose().catch(() => {});
  process.exit(ok ? 0 : 1);
}

if (!apiKey || !apiSecret) {
  process.stderr.write('listen.mjs: set LIVEKIT_API_KEY and LIVEKIT_API_SECRET\n');
  process.exit(2);
}
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
const timer = setInterval(() => {
  tick().catch((e) => process.stderr.write(`listen.mjs: ${e}\n`));
}, 1000);

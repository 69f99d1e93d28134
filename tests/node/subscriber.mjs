// A real LiveKit participant for tests: joins a room, subscribes to the audio track of a given
// name, decodes it to 48 kHz mono PCM and prints JSON lines on stdout:
//
//   {"event":"joined","room":...}
//   {"event":"track","name":...,"source":"microphone","mimeType":...,"identity":...}
//   {"event":"window","t":<ms since the first frame>,"hz":<dominant>,"rms":...}   every 100 ms
//   {"event":"onset","at":<epoch ms>}        first 10 ms block above the tone level (--onset)
//   {"event":"levels","from":<block>,"rms":[...],"at":[...]}   with --levels, after the reading:
//                                            the level of every 10 ms block and the epoch ms at
//                                            which its last sample reached this code, 500 a line
//   {"event":"summary","frames":...,"audioMs":...,"dominantHz":...,"maxSilentMs":...,
//    "maxSilentAtMs":...,"maxArrivalGapMs":...}
//   {"event":"error","message":...}          (exit status 1)
//
// node subscriber.mjs --url ws://127.0.0.1:7880 --token JWT --track Pulpit --seconds 10
//                     [--timeout 20] [--onset] [--levels]
import { AudioStream, Room, RoomEvent, TrackKind, TrackSource, dispose } from '@livekit/rtc-node';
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
const url = args.url || 'ws://127.0.0.1:7880';
const token = args.token;
const wanted = args.track;
const seconds = Number(args.seconds || 10);
const timeoutS = Number(args.timeout || 20);

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const now = () => performance.timeOrigin + performance.now();

const BLOCK = RATE / 100; // 10 ms
const WINDOW = RATE / 10; // 100 ms

function rms(x, from, to) {
  let sum = 0;
  for (let i = from; i < to; i++) sum += x[i] * x[i];
  return Math.sqrt(sum / Math.max(1, to - from));
}

function median(values) {
  if (values.length === 0) return 0;
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function analyse(track) {
  const stream = new AudioStream(track, { sampleRate: RATE, numChannels: 1 });
  const reader = stream.getReader();
  const wantSamples = Math.round(seconds * RATE);
  const samples = new Float32Array(wantSamples);
  let have = 0;
  let frames = 0;
  // With --levels: the arrival time of every frame, and the sample count after it.
  const arrivals = [];
  const ends = [];
  let lastArrival = 0;
  let maxArrivalGap = 0;
  let onsetSent = false;
  let windowsDone = 0;
  const dominants = [];
  while (have < wantSamples) {
    const { value: frame, done } = await reader.read();
    if (done) break;
    const t = now();
    if (lastArrival !== 0) maxArrivalGap = Math.max(maxArrivalGap, t - lastArrival);
    lastArrival = t;
    frames++;
    const ch = frame.channels;
    const n = Math.min(frame.samplesPerChannel, wantSamples - have);
    for (let i = 0; i < n; i++) samples[have + i] = frame.data[i * ch] / 32768;
    if (args.onset && !onsetSent) {
      // Resolution of one frame: the first frame that carries the tone.
      if (rms(samples, have, have + n) > 0.05) {
        out({ event: 'onset', at: Math.round(t) });
        onsetSent = true;
      }
    }
    have += n;
    if (args.levels) {
      arrivals.push(t);
      ends.push(have);
    }
  }
  await reader.cancel().catch(() => {});
  // The analysis runs after the reading so that it never delays a frame.
  for (; (windowsDone + 1) * WINDOW <= have; windowsDone++) {
    const w = samples.subarray(windowsDone * WINDOW, (windowsDone + 1) * WINDOW);
    const hz = dominant(w);
    dominants.push(hz);
    out({ event: 'window', t: windowsDone * 100, hz, rms: Number(rms(w, 0, w.length).toFixed(4)) });
  }
  // Silence: the longest run of 10 ms blocks far below the track's typical level (the decoder
  // fills missing packets with fading or silent audio, so a drop-out shows as a quiet stretch).
  const levels = [];
  for (let b = 0; (b + 1) * BLOCK <= have; b++) levels.push(rms(samples, b * BLOCK, (b + 1) * BLOCK));
  const typical = median(levels);
  // Counted from the first audible block: the stream's start is not a gap.
  let started = false;
  let run = 0;
  let maxRun = 0;
  let maxRunEnd = 0;
  levels.forEach((l, i) => {
    const quiet = l < typical * 0.25;
    if (!quiet) started = true;
    if (!started) return;
    run = quiet ? run + 1 : 0;
    if (run > maxRun) {
      maxRun = run;
      maxRunEnd = i;
    }
  });
  if (args.levels) {
    // The level a listener hears in short blocks: the decoder's concealment of a late or lost
    // packet shows as a dip, whenever the frames themselves reached this code.
    let f = 0;
    const count = levels.length;
    for (let from = 0; from < count; from += 500) {
      const rmsOut = [];
      const atOut = [];
      for (let b = from; b < Math.min(count, from + 500); b++) {
        while (f < ends.length - 1 && ends[f] < (b + 1) * BLOCK) f++;
        rmsOut.push(Number(levels[b].toFixed(4)));
        atOut.push(Math.round(arrivals[f]));
      }
      out({ event: 'levels', from, rms: rmsOut, at: atOut });
    }
  }
  out({
    event: 'summary',
    frames,
    audioMs: Math.round((have / RATE) * 1000),
    dominantHz: median(dominants),
    typicalRms: Number(typical.toFixed(4)),
    maxSilentMs: maxRun * 10,
    maxSilentAtMs: (maxRunEnd + 1 - maxRun) * 10,
    maxArrivalGapMs: Math.round(maxArrivalGap),
  });
}

const sourceName = (s) =>
  ({
    [TrackSource.SOURCE_MICROPHONE]: 'microphone',
    [TrackSource.SOURCE_CAMERA]: 'camera',
    [TrackSource.SOURCE_SCREENSHARE]: 'screen_share',
    [TrackSource.SOURCE_SCREENSHARE_AUDIO]: 'screen_share_audio',
  })[s] || 'unknown';

async function main() {
  if (!token || !wanted) {
    out({ event: 'error', message: 'usage: --url URL --token JWT --track NAME [--seconds N]' });
    return 1;
  }
  const room = new Room();
  let resolveTrack;
  const gotTrack = new Promise((resolve) => {
    resolveTrack = resolve;
  });
  room.on(RoomEvent.TrackSubscribed, (track, publication, participant) => {
    if (track.kind !== TrackKind.KIND_AUDIO || publication.name !== wanted) return;
    out({
      event: 'track',
      name: publication.name,
      source: sourceName(publication.source),
      mimeType: publication.mimeType,
      identity: participant.identity,
    });
    resolveTrack(track);
  });
  await room.connect(url, token, { autoSubscribe: true, dynacast: false });
  out({ event: 'joined', room: room.name });
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), timeoutS * 1000);
  });
  const track = await Promise.race([gotTrack, timeout]);
  clearTimeout(timer);
  let status = 0;
  if (track === null) {
    out({ event: 'error', message: `no audio track named ${wanted} within ${timeoutS} s` });
    status = 1;
  } else {
    await analyse(track);
  }
  await room.disconnect();
  return status;
}

let status = 1;
try {
  status = await main();
} catch (e) {
  out({ event: 'error', message: String(e && e.message ? e.message : e) });
}
await dispose().catch(() => {});
// Written out before exiting: with a reader that is slow to take it (a busy computer), the last
// lines may still wait in this process, and exit would drop them.
await new Promise((resolve) => process.stdout.write('', resolve));
process.exit(status);

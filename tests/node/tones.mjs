// What the Node test tools tell of a stretch of audio (mono samples at 48 kHz).

export const RATE = 48000;

// The frequency (10 Hz steps, 50..4000 Hz) with the most energy in `x`, by Goertzel.
export function dominant(x) {
  let best = 0;
  let bestPower = -1;
  for (let f = 50; f <= 4000; f += 10) {
    const c = 2 * Math.cos((2 * Math.PI * f) / RATE);
    let s1 = 0;
    let s2 = 0;
    for (let i = 0; i < x.length; i++) {
      const s0 = x[i] + c * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const p = s1 * s1 + s2 * s2 - c * s1 * s2;
    if (p > bestPower) {
      bestPower = p;
      best = f;
    }
  }
  return best;
}

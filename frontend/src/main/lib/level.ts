// The level scale of every meter: RMS in, a 0..1 fraction of the -60..-6 dBFS
// range out.

const FLOOR_DB = -60;
const RANGE_DB = 54;
const DOTS = 5;

export function levelFraction(rms: number): number {
  const db = 20 * Math.log10(Math.max(rms, 1e-9));
  return Math.min(1, Math.max(0, (db - FLOOR_DB) / RANGE_DB));
}

/** Lit dots (0..5) for a fraction. */
export function litDots(fraction: number): number {
  return Math.ceil(fraction * DOTS);
}

// A falling peak below half a decibel of the scale would only ever read
// "-60 dBFS" with one dot lit: a quarter off per value never reaches zero by
// itself, so silence would never look like silence.
const PEAK_FLOOR = 0.5 / RANGE_DB;

/** A meter's peak hold: a new value, or the old peak fallen by a quarter (to 0 at the floor). */
export function decayPeak(previous: number, fraction: number): number {
  const fallen = previous * 0.75;
  return Math.max(fraction, fallen < PEAK_FLOOR ? 0 : fallen);
}

/** The footer meter's text for a peak fraction. */
export function peakDbfsText(peak: number): string {
  return peak === 0 ? "< -60 dBFS" : `${Math.round(FLOOR_DB + peak * RANGE_DB)} dBFS`;
}

/** Level text of one linear probe value ("静音" for silence). */
export function probeLevelText(value: number): string {
  if (value <= 0) return "静音";
  const db = 20 * Math.log10(value);
  if (db <= FLOOR_DB) return "< -60 dBFS";
  return `${Math.round(db)} dBFS`;
}

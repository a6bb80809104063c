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

/** A meter's peak hold: a new value, or the old peak fallen by a quarter. */
export function decayPeak(previous: number, fraction: number): number {
  return Math.max(fraction, previous * 0.75);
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

// Bounds of the endpoint rules, equal to the native normalisation ranges.
export const TRAILING_SILENCE_MIN_MS = 200;
export const TRAILING_SILENCE_MAX_MS = 2000;
export const MAX_UTTERANCE_MIN_MS = 2000;
export const MAX_UTTERANCE_MAX_MS = 20000;

// The wire texts of the enumerations both windows share with the native side.
// Comparisons and command arguments always use the texts, never the keys.

export const AudioSourceKind = { Mic: "mic", Loopback: "loopback", Mix: "mix" } as const;
export type AudioSourceKind = (typeof AudioSourceKind)[keyof typeof AudioSourceKind];

export const MicPermission = {
  Granted: "granted",
  Denied: "denied",
  Restricted: "restricted",
  NotDetermined: "notDetermined",
  NotApplicable: "notApplicable",
  Unknown: "unknown",
} as const;
export type MicPermission = (typeof MicPermission)[keyof typeof MicPermission];

export const ModelPhase = {
  Downloading: "downloading",
  Verifying: "verifying",
  Extracting: "extracting",
  Validating: "validating",
  Done: "done",
  Cancelled: "cancelled",
  Failed: "failed",
} as const;
export type ModelPhase = (typeof ModelPhase)[keyof typeof ModelPhase];

export const ModelKind = { Asr: "asr", Mt: "mt" } as const;
export type ModelKind = (typeof ModelKind)[keyof typeof ModelKind];

export const OverlayMode = { Locked: "locked", Edit: "edit" } as const;
export type OverlayMode = (typeof OverlayMode)[keyof typeof OverlayMode];

export const TranslateEngine = {
  Off: "off",
  LocalNmt: "local-nmt",
  RemoteApi: "remote-api",
  Mock: "mock",
} as const;
export type TranslateEngine = (typeof TranslateEngine)[keyof typeof TranslateEngine];

export const ZhScript = { Simplified: "simplified", Traditional: "traditional" } as const;
export type ZhScript = (typeof ZhScript)[keyof typeof ZhScript];

export const Theme = { System: "system", Light: "light", Dark: "dark" } as const;
export type Theme = (typeof Theme)[keyof typeof Theme];

export const TaskStatus = { Ready: "ready", Capturing: "capturing", Error: "error" } as const;
export type TaskStatus = (typeof TaskStatus)[keyof typeof TaskStatus];

export const SystemAudioVerdict = {
  Audible: "audible",
  SilentWhilePlaying: "silentWhilePlaying",
  TapRejected: "tapRejected",
  NoAudioPlaying: "noAudioPlaying",
  UnsupportedOs: "unsupportedOs",
  Inconclusive: "inconclusive",
} as const;
export type SystemAudioVerdict = (typeof SystemAudioVerdict)[keyof typeof SystemAudioVerdict];

export const TranslationState = {
  Idle: "idle",
  Pending: "pending",
  Done: "done",
  Failed: "failed",
} as const;
export type TranslationState = (typeof TranslationState)[keyof typeof TranslationState];

export const SegmentState = { Partial: "partial", Final: "final", Edited: "edited" } as const;
export type SegmentState = (typeof SegmentState)[keyof typeof SegmentState];

/** Source language of the recogniser and translator; travels as a plain text. */
export type SourceLang = "en" | "zh";

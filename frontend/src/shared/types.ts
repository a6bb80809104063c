// Records that cross the bridge, as the native side writes them. Keys are the
// wire keys; `null` marks a value the native side writes as null when absent.
import type {
  AudioSourceKind,
  MicPermission,
  ModelKind,
  ModelPhase,
  OverlayMode,
  SegmentState,
  SourceLang,
  SystemAudioVerdict,
  TaskStatus,
  Theme,
  TranslateEngine,
  TranslationState,
  ZhScript,
} from "./enums";

export interface Segment {
  id: string;
  startMs: number;
  endMs: number;
  text: string;
  translation: string | null;
  translationState: TranslationState;
  state: SegmentState;
  /** Grows with every change of the segment (unsigned 32-bit). */
  revision: number;
}

export interface EndpointConfig {
  trailingSilenceMs: number;
  maxUtteranceMs: number;
}

export interface OverlayConfig {
  enable: boolean;
  mode: OverlayMode;
  alwaysOnTop: boolean;
  /** Background opacity, 0..100. */
  opacity: number;
  fontSize: number;
  fontColor: string;
  bgColor: string;
  maxLines: number;
  glow: boolean;
}

export interface WindowGeometry {
  position: { x: number; y: number };
  size: { width: number; height: number };
}

export interface Preferences {
  audioSource: AudioSourceKind;
  deviceId: string | null;
  translateEngine: TranslateEngine;
  sourceLang: SourceLang;
  zhScript: ZhScript;
  overlay: OverlayConfig;
  theme: Theme;
  sidebarVisible: boolean;
  shortcuts: Record<string, string>;
  endpoint: EndpointConfig;
  overlayGeometry: WindowGeometry | null;
  onboardingDone: boolean;
  asrModelTier: string;
  mtModelTier: string;
  analyticsEnabled: boolean;
}

/** The keys the main window ever sends to `prefs_set`; every key is optional. */
export interface PrefsPatch {
  audioSource?: AudioSourceKind;
  /** An empty id is stored as none. */
  deviceId?: string;
  translateEngine?: TranslateEngine;
  sourceLang?: SourceLang;
  zhScript?: ZhScript;
  theme?: Theme;
  endpoint?: EndpointConfig;
  onboardingDone?: boolean;
  analyticsEnabled?: boolean;
}

export interface AppInfo {
  name: string;
  version: string;
  platform: string;
  arch: string;
  builtAtMs: number | null;
}

export interface ConfigDefaults {
  overlay: OverlayConfig;
  endpoint: EndpointConfig;
  endpointProfiles: { interpretation: EndpointConfig; dictation: EndpointConfig };
}

export interface LicenseEntry {
  component: string;
  license: string;
  licenseUrl: string | null;
  requiresAttribution: boolean;
  attribution: string | null;
}

export interface ModelStatus {
  id: string;
  kind: ModelKind;
  tier: string;
  title: string;
  description: string;
  bundled: boolean;
  downloadable: boolean;
  installed: boolean;
  complete: boolean;
  selected: boolean;
  path: string | null;
  via: string | null;
  installedBytes: number;
  downloadBytes: number;
  licenses: LicenseEntry[];
  sourceUrl: string | null;
  missing: string[];
}

/** The `job` of a ModelsList and the payload of "models://progress". */
export interface ModelProgress {
  jobId: string;
  modelId: string;
  phase: ModelPhase;
  downloadedBytes: number;
  totalBytes: number | null;
  /** 0..100, or null when unknown. */
  percent: number | null;
  error: string | null;
}

export interface ModelsList {
  asr: ModelStatus[];
  mt: ModelStatus[];
  job: ModelProgress | null;
  userRoot: string | null;
}

export interface AudioDevice {
  id: string;
  name: string;
  sourceKind: AudioSourceKind;
  sampleRate: number | null;
  channels: number | null;
  isDefault: boolean;
  isLoopback: boolean;
}

export interface SessionStatusInfo {
  status: TaskStatus;
  /** Display name of the capturing device while a session runs. */
  device: string | null;
  deviceSampleRate: number | null;
  /** Status "error": why the capture ended, in the user's words. */
  error: string | null;
}

/** Payload of "transcript://audio", sent after each silence check and when a stall begins or ends. */
export interface AudioHealth {
  silent: boolean;
  rms: number;
  segments: number;
  /** Nothing arrives from the sound server; the capture is being reopened. */
  stalled: boolean;
}

export interface PermissionStatus {
  microphone: MicPermission;
  microphonePromptable: boolean;
}

export interface MicRequestResult {
  state: MicPermission;
  timedOut: boolean;
}

export interface SystemAudioProbe {
  verdict: SystemAudioVerdict;
  rms: number;
  peak: number;
  samples: number;
  activeProcesses: number | null;
  detail: string | null;
}

export interface HotkeyInfo {
  id: string;
  label: string;
  accelerator: string;
  acceleratorPretty: string;
  defaultAccelerator: string;
  customized: boolean;
  registered: boolean;
}

export interface HotkeyFailure {
  id: string;
  /** Display form of the accelerator that failed. */
  accelerator: string;
  label: string;
}

export interface UpdateCheck {
  currentVersion: string;
  available: boolean;
  version: string | null;
  notes: string | null;
}

export interface UpdateProgress {
  downloaded: number;
  /** null when the server announced no length. */
  total: number | null;
}

/** A command refused for want of a system permission. */
export interface PermissionError {
  kind: "permission";
  permission: string;
  message: string;
}

/** What a failed command rejects with: its display text, or a permission error. */
export type CommandErrorValue = string | PermissionError;

export interface SaveDialogFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: SaveDialogFilter[];
}

/** Property values of a front-end analytics event. */
export type TrackProps = Record<string, string | number>;

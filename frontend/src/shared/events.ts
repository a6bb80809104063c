// The events the native side sends to both windows, with their payloads.
import { listenRaw } from "./bridge";
import type { TaskStatus } from "./enums";
import type {
  AudioHealth,
  ModelProgress,
  OverlayConfig,
  Segment,
  UpdateProgress,
} from "./types";

export const EventNames = {
  segments: "transcript://segments",
  taskState: "transcript://state",
  overlayState: "overlay://state",
  overlayVisibility: "overlay://visibility",
  audio: "transcript://audio",
  level: "transcript://level",
  modelsProgress: "models://progress",
  updateProgress: "update://progress",
} as const;

export interface EventPayloads {
  /** An empty batch means the transcript was cleared. */
  "transcript://segments": Segment[];
  "transcript://state": TaskStatus;
  "overlay://state": OverlayConfig;
  "overlay://visibility": boolean;
  "transcript://audio": AudioHealth;
  /** RMS of the last 200 ms or more of input. */
  "transcript://level": number;
  "models://progress": ModelProgress;
  "update://progress": UpdateProgress;
}

/**
 * Only the names above can be listened to: they are the list the contract
 * test holds against the events the program emits, and each needs a payload
 * type below to compile.
 */
export type EventName = (typeof EventNames)[keyof typeof EventNames];

/** Calls `handler` with each payload; resolves to the release function. */
export function listenPayload<E extends EventName>(
  event: E,
  handler: (payload: EventPayloads[E]) => void,
): Promise<() => void> {
  return listenRaw(event, (e) => handler(e.payload as EventPayloads[E]));
}

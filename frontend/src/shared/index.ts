// The shared module of both windows: the bridge contract and the transcript list.
import "../styles.css";
export * from "./enums";
export type * from "./types";
export * from "./bridge";
export * from "./commands";
export * from "./errors";
export * from "./events";
export * from "./limits";
export * from "./mergeSegments";
export * from "./useBridgeEvent";
export * from "./usePageVisible";
export * from "./useTranscriptStream";

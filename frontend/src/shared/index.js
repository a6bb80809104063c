import "../styles.css";
export * from "./bridge.js";
export * from "./events.js";
export * from "./useTranscriptStream.js";

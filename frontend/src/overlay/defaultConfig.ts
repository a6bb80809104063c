import type { OverlayConfig } from "../shared";

/** Shown until the native configuration arrives; equal to the native default. */
export const DEFAULT_OVERLAY_CONFIG: OverlayConfig = {
  enable: true,
  mode: "edit",
  alwaysOnTop: true,
  opacity: 60,
  fontSize: 22,
  fontColor: "#ffffff",
  bgColor: "#101018",
  maxLines: 6,
  glow: true,
};

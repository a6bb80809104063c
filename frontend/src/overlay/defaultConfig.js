// Plain JavaScript, checked by tsc like the rest (checkJs), so that the browser
// tests, which Node runs without a TypeScript step, answer with this very object.

/**
 * Shown until the native configuration arrives; equal to the native default.
 * @type {import("../shared").OverlayConfig}
 */
export const DEFAULT_OVERLAY_CONFIG = {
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

// Platform flags, fixed when the script loads.
const platformName = (typeof navigator !== "undefined" ? navigator.platform : "").toUpperCase();

export const IS_MAC = platformName.includes("MAC");
export const IS_WINDOWS = platformName.startsWith("WIN");
// On Linux the sound server decides on every recording by itself: there is
// no privacy pane that `open_privacy_settings` could show.
export const HAS_PRIVACY_PANES = IS_MAC || IS_WINDOWS;

// Platform flags, fixed when the script loads.
const platformName = (typeof navigator !== "undefined" ? navigator.platform : "").toUpperCase();

export const IS_MAC = platformName.includes("MAC");
export const IS_WINDOWS = platformName.startsWith("WIN");

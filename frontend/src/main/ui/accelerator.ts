// Turns a key press into an accelerator text of the native hotkey parser:
// modifier tokens first, one key token last, joined by "+".

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** What a press means while recording. */
export type KeyVerdict = { kind: "cancel" } | { kind: "ignore" } | { kind: "record"; accelerator: string };

// Key names of a modifier pressed on its own ("OS" and "Super" are what some
// engines report for the Super key on Linux).
const MODIFIER_KEYS = new Set(["Shift", "Control", "Alt", "Meta", "OS", "Super"]);
const FUNCTION_KEY = /^F\d{1,2}$/;

export function acceleratorFor(press: KeyPress, isMac: boolean): KeyVerdict {
  if (press.key === "Escape") return { kind: "cancel" };
  if (MODIFIER_KEYS.has(press.key)) return { kind: "ignore" };
  const tokens: string[] = [];
  if (isMac) {
    if (press.metaKey) tokens.push("CmdOrControl");
    else if (press.ctrlKey) tokens.push("Control");
  } else {
    // The Super (Meta) key is recorded as itself, so the binding fires on the
    // keys that were pressed rather than on Control.
    if (press.ctrlKey) tokens.push("CmdOrControl");
    if (press.metaKey) tokens.push("Super");
  }
  if (press.altKey) tokens.push("Alt");
  if (press.shiftKey) tokens.push("Shift");
  if (tokens.length === 0 && !FUNCTION_KEY.test(press.key)) return { kind: "ignore" };
  tokens.push(press.code !== "" ? press.code : press.key);
  return { kind: "record", accelerator: tokens.join("+") };
}

import { describe, expect, test } from "vitest";
import { acceleratorFor, type KeyPress } from "./accelerator";

const press = (key: string, code: string, mods: string = ""): KeyPress => ({
  key,
  code,
  ctrlKey: mods.includes("c"),
  metaKey: mods.includes("m"),
  altKey: mods.includes("a"),
  shiftKey: mods.includes("s"),
});

describe("hotkey recorder table", () => {
  const rows: Array<[string, KeyPress, boolean, string]> = [
    ["Control+Shift+L", press("L", "KeyL", "cs"), false, "CmdOrControl+Shift+KeyL"],
    ["F8 alone", press("F8", "F8"), false, "F8"],
    ["F12 alone", press("F12", "F12"), false, "F12"],
    ["Control+Alt+Shift+1", press("!", "Digit1", "cas"), false, "CmdOrControl+Alt+Shift+Digit1"],
    ["Super+L records Super, not Control", press("l", "KeyL", "m"), false, "Super+KeyL"],
    ["Control+Super+Space keeps both", press(" ", "Space", "cm"), false, "CmdOrControl+Super+Space"],
    ["Alt+ArrowUp", press("ArrowUp", "ArrowUp", "a"), false, "Alt+ArrowUp"],
    ["an empty code falls back to the key name", press("F5", "", ""), false, "F5"],
    ["macOS: Command gives CmdOrControl", press("l", "KeyL", "m"), true, "CmdOrControl+KeyL"],
    ["macOS: Control gives Control", press("l", "KeyL", "c"), true, "Control+KeyL"],
    ["macOS: Command wins over Control", press("l", "KeyL", "cm"), true, "CmdOrControl+KeyL"],
  ];
  test.each(rows)("%s", (_name, p, mac, want) => {
    expect(acceleratorFor(p, mac)).toEqual({ kind: "record", accelerator: want });
  });

  test.each([
    ["Shift alone", press("Shift", "ShiftLeft", "s")],
    ["Control alone", press("Control", "ControlLeft", "c")],
    ["Meta alone", press("Meta", "MetaLeft", "m")],
    ["OS key alone", press("OS", "OSLeft", "m")],
    ["plain L", press("l", "KeyL")],
    ["a key named F100 is no function key", press("F100", "")],
  ])("%s is ignored", (_name, p) => {
    expect(acceleratorFor(p, false)).toEqual({ kind: "ignore" });
  });

  test("Escape cancels, with or without modifiers", () => {
    expect(acceleratorFor(press("Escape", "Escape", "c"), false)).toEqual({ kind: "cancel" });
  });
});

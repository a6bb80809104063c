import { describe, expect, test } from "vitest";
import { exportFileName, exportStamp, withExtension } from "./exportName";

describe("export names", () => {
  test("stamp and proposed file name from local time", () => {
    const stamp = exportStamp(new Date(2026, 2, 9, 9, 5, 59));
    expect(stamp).toBe("2026-03-09 09:05");
    expect(exportFileName(stamp)).toBe("Quillmere-转写-2026-03-09 09-05.md");
    expect(exportStamp(new Date(2026, 11, 31, 23, 59))).toBe("2026-12-31 23:59");
  });

  test.each([
    ["/home/u/notes", "/home/u/notes.md"],
    ["/home/u/notes.md", "/home/u/notes.md"],
    ["/home/u/notes.txt", "/home/u/notes.txt"],
    ["/home/u.d/notes", "/home/u.d/notes.md"],
    ["/home/u/.notes", "/home/u/.notes.md"],
    ["notes", "notes.md"],
  ])("the filter's extension is added to %s only when the name has none", (chosen, written) => {
    expect(withExtension(chosen, "md")).toBe(written);
  });
});

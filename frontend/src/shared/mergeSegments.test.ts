import { describe, expect, test } from "vitest";
import { segment as seg } from "../test/fixtures";
import { mergeSegments } from "./mergeSegments";
import type { Segment } from "./types";

const view = (list: Segment[]) => list.map((s) => `${s.id}@${s.revision}`);

describe("mergeSegments", () => {
  // Each case runs once on the scan path (small batch) and once on the index
  // path (the same batch padded past 8 entries with fresh ids).
  const cases: Array<{ name: string; list: Segment[]; batch: Segment[]; want: string[] }> = [
    {
      name: "new ids append in batch order",
      list: [seg("a", 1)],
      batch: [seg("c", 1), seg("b", 1)],
      want: ["a@1", "c@1", "b@1"],
    },
    {
      name: "a higher revision replaces in place",
      list: [seg("a", 1), seg("b", 1)],
      batch: [seg("a", 2)],
      want: ["a@2", "b@1"],
    },
    {
      name: "equal or lower revisions leave the stored segment",
      list: [seg("a", 5), seg("b", 5)],
      batch: [{ ...seg("a", 5), text: "other" }, seg("b", 4)],
      want: ["a@5", "b@5"],
    },
    {
      name: "a new id twice: appended once, then replaced only by a higher revision",
      list: [],
      batch: [seg("n", 2), seg("n", 1), seg("n", 3)],
      want: ["n@3"],
    },
    {
      name: "a duplicated stored id updates its last occurrence",
      list: [seg("d", 1), seg("x", 1), seg("d", 1)],
      batch: [seg("d", 2)],
      want: ["d@1", "x@1", "d@2"],
    },
  ];

  for (const c of cases) {
    test(`${c.name} (scan)`, () => {
      expect(view(mergeSegments(c.list, c.batch))).toEqual(c.want);
    });
    test(`${c.name} (index)`, () => {
      const pad = Array.from({ length: 9 }, (_, i) => seg(`pad${i}`, 1));
      const got = view(mergeSegments(c.list, [...c.batch, ...pad]));
      expect(got).toEqual([...c.want, ...pad.map((s) => `${s.id}@1`)]);
    });
  }

  test("neither argument is changed and the stored text survives a stale update", () => {
    const list = [seg("a", 3, { text: "kept" })];
    const batch = [seg("a", 2, { text: "stale" })];
    const out = mergeSegments(list, batch);
    expect(out).not.toBe(list);
    expect(out[0].text).toBe("kept");
    expect(list).toHaveLength(1);
    expect(batch[0].text).toBe("stale");
  });
});

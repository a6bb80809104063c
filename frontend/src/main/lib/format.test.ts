import { describe, expect, test } from "vitest";
import { downloadPercent, formatElapsed, sizeText } from "./format";

describe("formatElapsed", () => {
  test.each([
    [0, "00:00"],
    [999, "00:00"],
    [125_000, "02:05"],
    [3_599_000, "59:59"],
    [3_600_000, "1:00:00"],
    [3_725_400, "1:02:05"],
    [36_000_000 + 61_000, "10:01:01"],
  ])("%d ms → %s", (ms, text) => expect(formatElapsed(ms)).toBe(text));
});

describe("sizeText", () => {
  test.each([
    [0, "—"],
    [null, "—"],
    [undefined, "—"],
    [60817408, "58 MB"],
    [5000000, "4.8 MB"],
    [10 * 1048576, "10 MB"],
    [2147483648, "2.0 GB"],
    [4294967295, "4.0 GB"],
  ])("%s bytes → %s", (bytes, text) => expect(sizeText(bytes)).toBe(text));
});

describe("downloadPercent", () => {
  test.each([
    [null, null],
    [{ downloaded: 10, total: null }, null],
    [{ downloaded: 512, total: 1024 }, 50],
    [{ downloaded: 1023, total: 1024 }, 99],
    [{ downloaded: 4096, total: 1024 }, 100],
    [{ downloaded: 5, total: 0 }, null],
  ])("%j → %s", (p, pct) => expect(downloadPercent(p)).toBe(pct));
});

import { describe, expect, test } from "vitest";
import { decayPeak, levelFraction, litDots, peakDbfsText, probeLevelText } from "./level";

describe("level scale", () => {
  test.each([
    // rms, lit dots, meter text
    [0, 0, "< -60 dBFS"],
    [0.001, 0, "< -60 dBFS"],
    [0.01, 2, "-40 dBFS"],
    [0.1, 4, "-20 dBFS"],
    [0.5, 5, "-6 dBFS"],
    [1.0, 5, "-6 dBFS"],
  ])("rms %s → %d dots, %s", (rms, dots, text) => {
    const f = levelFraction(rms);
    expect(litDots(f)).toBe(dots);
    expect(peakDbfsText(f)).toBe(text);
  });

  test("dot boundaries of a steady level", () => {
    const at = (db: number) => litDots(levelFraction(10 ** (db / 20)));
    expect([at(-60), at(-59.9), at(-49.2), at(-49.1), at(-16.8), at(-16.7)]).toEqual([0, 1, 1, 2, 4, 5]);
  });

  test("the peak falls by a quarter per value: 1.0, 0, 0 → 5, 4, 3 dots", () => {
    let peak = 0;
    const dots = [1, 0, 0].map((rms) => {
      peak = decayPeak(peak, levelFraction(rms));
      return litDots(peak);
    });
    expect(dots).toEqual([5, 4, 3]);
    expect(peak).toBeCloseTo(0.5625);
  });

  test("after a loud value, digital silence falls to the floor: no lit dot, < -60 dBFS", () => {
    let peak = 0;
    const seen: string[] = [];
    for (const rms of [1, ...Array<number>(40).fill(0)]) {
      peak = decayPeak(peak, levelFraction(rms));
      seen.push(`${litDots(peak)} ${peakDbfsText(peak)}`);
    }
    expect(peak).toBe(0);
    expect(seen.at(-1)).toBe("0 < -60 dBFS");
    // It passes through the scale on the way down, never sticking at its bottom.
    expect(seen.filter((t) => t === "1 -60 dBFS")).toEqual([]);
    expect(seen.indexOf("0 < -60 dBFS")).toBeLessThan(20);
  });
});

describe("probe level text", () => {
  test.each([
    [0, "静音"],
    [-1, "静音"],
    [0.001, "< -60 dBFS"],
    [0.5, "-6 dBFS"],
    [10 ** (-12.5 / 20), "-12 dBFS"],
    [1, "0 dBFS"],
  ])("%s → %s", (v, text) => expect(probeLevelText(v)).toBe(text));
});

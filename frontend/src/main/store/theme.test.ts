import { afterEach, describe, expect, test, vi } from "vitest";
import { applyTheme, followSystemTheme } from "./theme";

function fakeMedia(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    matches: dark,
    addEventListener: (_: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
  };
  vi.stubGlobal("matchMedia", () => query);
  return {
    set(next: boolean) {
      query.matches = next;
      for (const fn of [...listeners]) fn();
    },
    listeners,
  };
}

const light = () => document.documentElement.classList.contains("theme-light");

afterEach(() => vi.unstubAllGlobals());

describe("theme", () => {
  test.each([
    ["light", true, true],
    ["dark", false, false],
    ["system", true, false],
    ["system", false, true],
  ] as const)("%s with a dark system %s → light %s", (theme, systemDark, isLight) => {
    fakeMedia(systemDark);
    applyTheme(theme);
    expect(light()).toBe(isLight);
    expect(localStorage.getItem("quillmere.theme")).toBe(theme);
  });

  test("system follows the OS switch until released", () => {
    const media = fakeMedia(true);
    applyTheme("system");
    const stop = followSystemTheme();
    media.set(false);
    expect(light()).toBe(true);
    media.set(true);
    expect(light()).toBe(false);
    stop();
    expect(media.listeners.size).toBe(0);
  });

  test("unavailable storage is ignored", () => {
    fakeMedia(false);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(() => applyTheme("dark")).not.toThrow();
    expect(light()).toBe(false);
  });
});

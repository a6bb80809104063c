// Applies the main window's palette; the page's inline script reads the same
// storage key before the first paint, unless the native side named the saved
// palette (window.__QM_WINDOW_THEME__).
import type { Theme } from "../../shared";

export const THEME_STORAGE_KEY = "quillmere.theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

export function applyTheme(theme: Theme): void {
  const dark = theme === "dark" || (theme === "system" && systemPrefersDark());
  document.documentElement.classList.toggle("theme-light", !dark);
  try {
    localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // Storage may be unavailable; the preference file still holds the choice.
  }
}

/** Re-applies "system" whenever the OS switches between light and dark. */
export function followSystemTheme(): () => void {
  if (typeof window.matchMedia !== "function") return () => {};
  const query = window.matchMedia(DARK_QUERY);
  const onChange = () => applyTheme("system");
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}

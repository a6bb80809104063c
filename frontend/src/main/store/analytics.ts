// The gate of the main window's own analytics events: they leave only while
// the user allows them (the store keeps the flag in line with the preference).
import { trackEvent, type TrackProps } from "../../shared";

let enabled = false;

export function setAnalyticsFlag(on: boolean): void {
  enabled = on;
}

export function analyticsFlag(): boolean {
  return enabled;
}

export function trackIfEnabled(name: string, props?: TrackProps): void {
  if (!enabled) return;
  trackEvent(name, props).catch(() => {});
}

// Small text formats of the main window.

const two = (n: number) => String(n).padStart(2, "0");

/** Whole seconds as mm:ss, or h:mm:ss once an hour has passed (hours unpadded). */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

/** A byte count as "58 MB", "4.8 MB" or "2.0 GB"; "—" for 0 or missing. */
export function sizeText(bytes: number | null | undefined): string {
  if (!bytes) return "—";
  const mb = bytes / 1048576;
  if (mb >= 1024) return `${(mb / 1024).toFixed(1)} GB`;
  if (mb >= 10) return `${Math.round(mb)} MB`;
  return `${mb.toFixed(1)} MB`;
}

/** Download percent of an update: none while the length is unknown, at most 100. */
export function downloadPercent(
  progress: { downloaded: number; total: number | null } | null,
): number | null {
  if (!progress || progress.total === null || !progress.total) return null;
  return Math.min(100, Math.floor((progress.downloaded / progress.total) * 100));
}

import type { ReactNode } from "react";
import { cx } from "./cx";

export type BadgeTone = "ok" | "warn" | "danger" | "muted";

const TONES: Record<BadgeTone, string> = {
  ok: "bg-success-bg text-success-ink",
  warn: "bg-warn-bg text-warn-ink",
  danger: "bg-danger-bg text-danger-ink",
  muted: "bg-surface-2 text-ink-1",
};

export function Badge({ tone = "muted", children }: { tone?: BadgeTone; children?: ReactNode }) {
  return (
    <span
      className={cx(
        "inline-flex h-[22px] items-center rounded px-2 text-xs font-semibold whitespace-nowrap",
        TONES[tone],
      )}
    >
      {children}
    </span>
  );
}

import type { ReactNode } from "react";
import { cx } from "./cx";
import { Icon } from "./Icon";

export type BannerTone = "error" | "warn" | "info";

export interface BannerProps {
  tone: BannerTone;
  title?: ReactNode;
  children?: ReactNode;
}

const TONES: Record<BannerTone, { box: string; title: string; body: string }> = {
  error: { box: "border-danger bg-danger-bg", title: "text-danger-ink", body: "text-danger-ink" },
  warn: { box: "border-warn bg-warn-bg", title: "text-warn-ink", body: "text-warn-ink" },
  info: { box: "border-border-subtle bg-surface-1", title: "text-ink-1", body: "text-ink-2" },
};

/** A full-width notice; "alert" for errors so screen readers announce it at once. */
export function Banner({ tone, title, children }: BannerProps) {
  const t = TONES[tone];
  return (
    <div
      role={tone === "error" ? "alert" : "status"}
      className={cx("w-full border-b px-6 py-2.5", t.box)}
    >
      {title != null && (
        <div className={cx("flex items-center gap-1.5 text-sm font-medium", t.title)}>
          <Icon name="alert" size={13} />
          <span>{title}</span>
        </div>
      )}
      {children != null && (
        <div className={cx("pl-[1.15rem] text-xs", title != null && "mt-1", t.body)}>{children}</div>
      )}
    </div>
  );
}

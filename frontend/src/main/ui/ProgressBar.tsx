export interface ProgressBarProps {
  /** 0..100 (clamped); null or absent for unknown progress. */
  value?: number | null;
  label?: string;
}

export function ProgressBar({ value, label = "下载进度" }: ProgressBarProps) {
  const known = typeof value === "number" && Number.isFinite(value);
  const pct = known ? Math.min(100, Math.max(0, value)) : 0;
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={known ? Math.round(pct) : undefined}
      className="h-1.5 w-36 overflow-hidden rounded-full bg-surface-2"
    >
      {known ? (
        <div
          className="h-full bg-accent transition-[width] duration-200"
          style={{ width: `${pct}%` }}
        />
      ) : (
        <div className="h-full w-1/3 animate-pulse bg-accent" />
      )}
    </div>
  );
}

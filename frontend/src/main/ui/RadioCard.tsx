import type { KeyboardEvent, ReactNode } from "react";
import { cx } from "./cx";

export interface RadioCardProps {
  title: ReactNode;
  description?: ReactNode;
  selected: boolean;
  onSelect: () => void;
  disabled?: boolean;
}

export function RadioCard({ title, description, selected, onSelect, disabled }: RadioCardProps) {
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    if (!disabled) onSelect();
  };
  return (
    <div
      role="radio"
      aria-checked={selected}
      aria-disabled={disabled || undefined}
      tabIndex={disabled ? -1 : 0}
      onClick={disabled ? undefined : onSelect}
      onKeyDown={onKeyDown}
      className={cx(
        "rounded-card border-2 p-4 outline-none focus-visible:ring-2 focus-visible:ring-accent",
        selected
          ? "border-accent bg-surface-selected"
          : "border-transparent bg-surface-1 hover:bg-surface-2",
        disabled ? "cursor-not-allowed opacity-50" : "cursor-pointer",
      )}
    >
      <div className="text-[15px] font-semibold text-ink-0">{title}</div>
      {description != null && <div className="text-[13px] text-ink-1">{description}</div>}
    </div>
  );
}

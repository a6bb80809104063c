import type { ReactNode } from "react";
import { cx } from "./cx";
import { Icon } from "./Icon";
import type { IconName } from "./icons";

export type ButtonVariant = "primary" | "secondary" | "danger" | "ghost" | "cta";
export type ButtonSize = "md" | "sm";

export interface ButtonProps {
  children?: ReactNode;
  onClick?: () => void;
  variant?: ButtonVariant;
  size?: ButtonSize;
  icon?: IconName;
  disabled?: boolean;
  /** Disables the button and shows a pulsing "…" after the label. */
  pending?: boolean;
  className?: string;
}

const VARIANTS: Record<ButtonVariant, string> = {
  primary: "bg-accent text-accent-ink hover:bg-accent-dim",
  secondary: "border border-border-subtle text-ink-1 hover:bg-surface-2",
  danger: "bg-danger text-accent-ink hover:brightness-110",
  ghost: "text-ink-1 hover:bg-surface-2",
  cta: "bg-success text-accent-ink hover:brightness-110",
};

const SIZES: Record<ButtonSize, { box: string; icon: number }> = {
  md: { box: "px-3.5 py-2 text-sm", icon: 14 },
  sm: { box: "px-2.5 py-1.5 text-xs", icon: 12 },
};

export function Button({
  children,
  onClick,
  variant = "secondary",
  size = "md",
  icon,
  disabled,
  pending,
  className,
}: ButtonProps) {
  const off = Boolean(disabled || pending);
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={off}
      className={cx(
        "inline-flex items-center gap-1.5 rounded-ctl whitespace-nowrap",
        VARIANTS[variant],
        SIZES[size].box,
        off && "cursor-not-allowed opacity-40",
        className,
      )}
    >
      {icon && <Icon name={icon} size={SIZES[size].icon} />}
      {children}
      {pending && <span className="animate-pulse">…</span>}
    </button>
  );
}

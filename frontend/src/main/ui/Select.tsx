import { cx } from "./cx";

export interface SelectOption {
  value: string;
  label: string;
  /** Disables the option; shown after the label in full-width parentheses. */
  unavailableReason?: string;
}

export interface SelectProps {
  value: string;
  options: readonly SelectOption[];
  onChange: (value: string) => void;
  disabled?: boolean;
  /** Accessible name. */
  label: string;
  className?: string;
}

export function Select({ value, options, onChange, disabled, label, className }: SelectProps) {
  return (
    <select
      aria-label={label}
      value={value}
      disabled={disabled}
      onChange={(e) => onChange(e.target.value)}
      className={cx(
        "rounded-ctl border border-border-subtle bg-surface-1 px-2 py-1 text-xs text-ink-0",
        disabled && "cursor-not-allowed opacity-40",
        className,
      )}
    >
      {options.map((o) => (
        <option key={o.value} value={o.value} disabled={Boolean(o.unavailableReason)}>
          {o.unavailableReason ? `${o.label}（${o.unavailableReason}）` : o.label}
        </option>
      ))}
    </select>
  );
}

import { cx } from "./cx";

export interface SelectOption<T extends string = string> {
  value: T;
  label: string;
  /** Disables the option; shown after the label in full-width parentheses. */
  unavailableReason?: string;
}

/** A choice among `options`: `onChange` hands back the chosen option's own value. */
export interface SelectProps<T extends string = string> {
  value: T;
  options: readonly SelectOption<T>[];
  onChange: (value: T) => void;
  disabled?: boolean;
  /** Accessible name. */
  label: string;
  className?: string;
}

export function Select<T extends string = string>({
  value,
  options,
  onChange,
  disabled,
  label,
  className,
}: SelectProps<T>) {
  return (
    <select
      aria-label={label}
      value={value}
      disabled={disabled}
      onChange={(e) => {
        const chosen = options.find((o) => o.value === e.target.value);
        if (chosen) onChange(chosen.value);
      }}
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

import { cx } from "./cx";

export interface SwitchProps {
  checked: boolean;
  /** Called with the new state. */
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  /** Accessible name. */
  label: string;
}

export function Switch({ checked, onChange, disabled, label }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={cx(
        "relative inline-flex h-6 w-10 shrink-0 rounded-full transition-colors",
        checked ? "bg-accent" : "bg-surface-2",
        disabled && "cursor-not-allowed opacity-40",
      )}
    >
      <span
        aria-hidden="true"
        className={cx(
          "absolute top-0.5 left-0 size-5 rounded-full bg-white shadow-ctl transition-transform",
          checked ? "translate-x-[18px]" : "translate-x-0.5",
        )}
      />
    </button>
  );
}

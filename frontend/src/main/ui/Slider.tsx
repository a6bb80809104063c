import type { ChangeEvent, SyntheticEvent } from "react";
import { cx } from "./cx";
import { Icon } from "./Icon";

export interface SliderProps {
  value: number;
  min: number;
  max: number;
  step?: number;
  /** Text beside the input; the number itself by default. */
  format?: (value: number) => string;
  /** Every step while dragging; the owner keeps the working value. */
  onChange: (value: number) => void;
  /** Once per release of the pointer or a key. */
  onCommit?: (value: number) => void;
  /** Shows a reset button while the value differs from it. */
  defaultValue?: number;
  disabled?: boolean;
  /** Accessible name. */
  label: string;
}

export function Slider({
  value,
  min,
  max,
  step = 1,
  format = String,
  onChange,
  onCommit,
  defaultValue,
  disabled,
  label,
}: SliderProps) {
  const commit = (e: SyntheticEvent<HTMLInputElement>) =>
    onCommit?.(Number(e.currentTarget.value));
  const atDefault = defaultValue === undefined || value === defaultValue;
  return (
    <div className="flex items-center gap-2">
      <input
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        onChange={(e: ChangeEvent<HTMLInputElement>) => onChange(Number(e.target.value))}
        onPointerUp={commit}
        onKeyUp={commit}
        className={cx("min-w-0 flex-1 accent-accent", disabled && "cursor-not-allowed opacity-40")}
      />
      <span className="w-16 shrink-0 text-right font-mono text-xs text-ink-1">{format(value)}</span>
      {defaultValue !== undefined && (
        <button
          type="button"
          aria-label={`${label} 恢复默认`}
          disabled={disabled || atDefault}
          onClick={() => {
            onChange(defaultValue);
            onCommit?.(defaultValue);
          }}
          className={cx("shrink-0 text-ink-2 hover:text-ink-0", atDefault && "invisible")}
        >
          <Icon name="reset" size={13} />
        </button>
      )}
    </div>
  );
}

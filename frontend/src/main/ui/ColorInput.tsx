import { useEffect, useRef, useState } from "react";

export interface ColorInputProps {
  /** "#" and six hex digits. */
  value: string;
  onCommit: (color: string) => void;
}

const COMMIT_DELAY_MS = 150;

/**
 * A colour picker that commits once, 150 ms after the last pick, and at once
 * when it goes away with a pick still waiting, so the last pick is never lost.
 */
export function ColorInput({ value, onCommit }: ColorInputProps) {
  const [local, setLocal] = useState(value);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef(value);
  const commitRef = useRef(onCommit);
  commitRef.current = onCommit;

  useEffect(() => {
    if (timer.current === null) setLocal(value);
  }, [value]);

  useEffect(
    () => () => {
      if (timer.current !== null) {
        clearTimeout(timer.current);
        timer.current = null;
        commitRef.current(latest.current);
      }
    },
    [],
  );

  const onPick = (color: string) => {
    latest.current = color;
    setLocal(color);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      commitRef.current(latest.current);
    }, COMMIT_DELAY_MS);
  };

  return (
    <div className="flex items-center gap-2">
      <input
        type="color"
        aria-label="颜色"
        value={local}
        onChange={(e) => onPick(e.target.value)}
        className="h-6 w-12 rounded-ctl border border-border-subtle bg-transparent p-0"
      />
      <span className="font-mono text-xs text-ink-2">{local}</span>
    </div>
  );
}

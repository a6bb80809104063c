import { useEffect, useState } from "react";
import { acceleratorFor } from "./accelerator";
import { Button } from "./Button";
import { cx } from "./cx";
import { IS_MAC } from "./platform";

export interface HotkeyRecorderProps {
  /** The binding as the native side displays it. */
  pretty: string;
  /** Called with the recorded accelerator text. */
  onRecord: (accelerator: string) => void;
}

/** Records one "modifiers + key" combination; Escape cancels. */
export function HotkeyRecorder({ pretty, onRecord }: HotkeyRecorderProps) {
  const [recording, setRecording] = useState(false);

  useEffect(() => {
    if (!recording) return;
    // Capture phase on the window: the press reaches nothing else on the page.
    const onKeyDown = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const verdict = acceleratorFor(e, IS_MAC);
      if (verdict.kind === "ignore") return;
      setRecording(false);
      if (verdict.kind === "record") onRecord(verdict.accelerator);
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [recording, onRecord]);

  return (
    <div className="flex items-center gap-2">
      <span
        className={cx(
          "inline-block min-w-[5.5rem] rounded-ctl border px-2 py-1 text-center font-mono text-xs",
          recording
            ? "border-accent bg-surface-0 text-accent"
            : "border-border-subtle text-ink-1",
        )}
      >
        {recording ? "按下组合键…" : pretty}
      </span>
      <Button size="sm" onClick={() => setRecording(!recording)}>
        {recording ? "取消" : "修改"}
      </Button>
    </div>
  );
}

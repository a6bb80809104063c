import { useEffect, useRef, useState } from "react";
import { EventNames, useBridgeEvent, usePageVisible } from "../../shared";
import { cx } from "../ui";
import { decayPeak, levelFraction, litDots, peakDbfsText } from "../lib/level";

const HISTORY = 12;

interface Bar {
  id: number;
  fraction: number;
}

function emptyHistory(nextId: () => number): Bar[] {
  return Array.from({ length: HISTORY }, () => ({ id: nextId(), fraction: 0 }));
}

/** The footer's live input level: five peak dots, the peak in dBFS and 12 recent bars. */
export function LevelMeter({ active }: { active: boolean }) {
  const ids = useRef(0);
  const nextId = () => ++ids.current;
  const [peak, setPeak] = useState(0);
  const [bars, setBars] = useState<Bar[]>(() => emptyHistory(nextId));

  const visible = usePageVisible();

  useEffect(() => {
    if (active) return;
    setPeak(0);
    setBars(emptyHistory(nextId));
  }, [active]);

  // Levels are taken only while the window is shown: a hidden window
  // listens to none, so none are sent to it.
  useBridgeEvent(
    EventNames.level,
    (rms) => {
      const f = levelFraction(rms);
      setPeak((p) => decayPeak(p, f));
      // A value equal to every bar would redraw the meter as it is (silence,
      // five times a second): the history stays, and nothing is repainted.
      setBars((b) => (b.every((bar) => bar.fraction === f) ? b : [...b.slice(1), { id: nextId(), fraction: f }]));
    },
    active && visible,
  );

  const text = peakDbfsText(peak);
  const lit = litDots(peak);
  return (
    <div
      role="img"
      aria-label={`输入电平 ${text}`}
      className={cx("flex items-center gap-3", !active && "opacity-40")}
    >
      <div className="flex gap-1">
        {[0, 1, 2, 3, 4].map((i) => (
          <span
            key={i}
            className={cx(
              "size-1.5 rounded-full transition-colors duration-150",
              i < lit ? "bg-success" : "bg-surface-2",
            )}
          />
        ))}
      </div>
      <span className="w-[4.6rem] font-mono text-[0.7rem] text-ink-2 tabular-nums">{text}</span>
      <div className="flex h-4 items-end gap-px">
        {bars.map((b) => (
          <span
            key={b.id}
            className="w-0.5 bg-success transition-[height,opacity] duration-150 ease-linear"
            style={{ height: `${Math.max(12, b.fraction * 100)}%`, opacity: 0.35 + b.fraction * 0.65 }}
          />
        ))}
      </div>
    </div>
  );
}

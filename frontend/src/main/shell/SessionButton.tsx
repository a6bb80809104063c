import { cx, Icon } from "../ui";
import { formatElapsed } from "../lib/format";
import { useElapsed } from "./useElapsed";
import { usePointerLight } from "./usePointerLight";

export interface SessionButtonProps {
  capturing: boolean;
  pending: boolean;
  activeDevice: string | null;
  onToggle: () => void;
}

export function SessionButton({ capturing, pending, activeDevice, onToggle }: SessionButtonProps) {
  const elapsed = useElapsed(capturing);
  const light = usePointerLight();

  const label = pending
    ? capturing
      ? "停止中…"
      : "启动中…"
    : capturing
      ? (activeDevice ?? "采集中")
      : "就绪";
  const dot = pending
    ? "bg-warn animate-pulse"
    : capturing
      ? "bg-danger animate-pulse"
      : "bg-success";

  return (
    <div>
      <button
        type="button"
        onClick={onToggle}
        disabled={pending}
        onPointerMove={light.onPointerMove}
        onPointerEnter={light.onPointerEnter}
        onPointerLeave={light.onPointerLeave}
        className={cx(
          "relative flex w-full items-center justify-center gap-2 overflow-hidden rounded-ctl px-3 py-2 text-sm font-semibold text-accent-ink",
          capturing ? "bg-danger" : "bg-success",
          pending && "opacity-50",
        )}
      >
        <span
          aria-hidden="true"
          className={cx(
            "pointer-events-none absolute inset-0 rounded-ctl p-[1.5px] transition-opacity duration-200",
            light.hovered ? "opacity-100" : "opacity-40",
          )}
          style={{
            background: `conic-gradient(from ${light.angle - 14}deg, transparent 0deg, rgb(255 255 255 / 0.9) 14deg, transparent 40deg, transparent 360deg)`,
            WebkitMask: "linear-gradient(#000 0 0) content-box, linear-gradient(#000 0 0)",
            WebkitMaskComposite: "xor",
            mask: "linear-gradient(#000 0 0) content-box exclude, linear-gradient(#000 0 0)",
          }}
        />
        <span
          aria-hidden="true"
          className={cx(
            "pointer-events-none absolute inset-0 transition-opacity duration-200",
            light.hovered ? "opacity-100" : "opacity-0",
          )}
          style={{
            background: `radial-gradient(80px circle at ${light.x}px ${light.y}px, rgb(255 255 255 / 0.22), transparent 65%)`,
          }}
        />
        <Icon name={capturing ? "stop" : "play"} size={16} />
        {capturing ? "停止转写" : "开始转写"}
      </button>
      <div className="mt-1.5 flex items-center gap-1.5 text-[0.7rem] text-ink-2">
        <span className={cx("size-1.5 shrink-0 rounded-full", dot)} />
        {capturing && (
          <>
            <span className="font-mono tabular-nums">{formatElapsed(elapsed)}</span>
            <span className="opacity-60">·</span>
          </>
        )}
        <span className="truncate">{label}</span>
      </div>
    </div>
  );
}

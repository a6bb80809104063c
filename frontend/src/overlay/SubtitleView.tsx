import { useEffect, useLayoutEffect, useRef } from "react";
import type { Segment } from "../shared";
import { panelBackground } from "./panelColor";
import { SubtitleSegment } from "./SubtitleSegment";

export interface SubtitleViewProps {
  segments: Segment[];
  fontSize: number;
  fontColor: string;
  opacity: number;
  bgColor: string;
  glow: boolean;
}

const RING_GRADIENT =
  "linear-gradient(90deg, #b06ab3 0%, #4facfe 25%, #47cf73 50%, #ffc371 75%, #ff5f6d 100%)";
const SOLID = "linear-gradient(#000 0 0)";

export function SubtitleView({ segments, fontSize, fontColor, opacity, bgColor, glow }: SubtitleViewProps) {
  const area = useRef<HTMLDivElement>(null);
  const last = segments[segments.length - 1];
  // Follows the newest line only: a translation landing on an older segment
  // must not yank the view.
  const followKey = last ? `${last.id}:${last.revision}` : "";

  useLayoutEffect(() => {
    const el = area.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [followKey, fontSize]);

  // A new line count reaches the page as a window of another height: the
  // newest line stays in view without waiting for the next caption.
  useEffect(() => {
    const el = area.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let height = el.clientHeight;
    const watch = new ResizeObserver(() => {
      if (el.clientHeight === height) return;
      height = el.clientHeight;
      el.scrollTop = el.scrollHeight;
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, []);

  return (
    <div className="relative h-full w-full">
      <div
        ref={area}
        data-subtitle-area=""
        className="h-full w-full overflow-y-auto rounded-panel px-4 py-2 [scrollbar-width:none] [&::-webkit-scrollbar]:hidden"
        style={{
          background: panelBackground(bgColor, opacity),
          fontSize: `${fontSize}px`,
          color: fontColor,
          lineHeight: 1.35,
        }}
      >
        {segments.length === 0 ? (
          <div style={{ fontSize: "0.8em", opacity: 0.45 }}>等待识别…</div>
        ) : (
          segments.map((s) => <SubtitleSegment key={s.id} segment={s} />)
        )}
      </div>
      {glow && (
        <div
          aria-hidden="true"
          data-glow-ring=""
          className="pointer-events-none absolute inset-0 rounded-panel p-[3px]"
          style={{
            background: RING_GRADIENT,
            WebkitMask: `${SOLID} content-box, ${SOLID}`,
            WebkitMaskComposite: "xor",
            maskImage: `${SOLID}, ${SOLID}`,
            maskClip: "content-box, border-box",
            maskComposite: "exclude",
          }}
        />
      )}
    </div>
  );
}

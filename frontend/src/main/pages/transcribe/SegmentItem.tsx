import { memo } from "react";
import type { Segment } from "../../../shared";
import { cx } from "../../ui";

/** One segment; redrawn only when the merge replaced its record. */
export const SegmentItem = memo(function SegmentItem({ seg }: { seg: Segment }) {
  return (
    <li className={cx(seg.state === "edited" && "border-l-2 border-accent pl-3")}>
      <p className="text-[0.78rem] leading-relaxed text-segment-partial">
        {seg.text}
        {seg.state === "partial" && (
          <span
            aria-hidden="true"
            className="ml-0.5 inline-block h-[1em] w-0.5 translate-y-[0.15em] animate-pulse bg-current"
          />
        )}
      </p>
      {seg.translationState === "done" && seg.translation ? (
        <p className="text-[0.95rem] leading-relaxed text-segment-final">{seg.translation}</p>
      ) : null}
      {seg.translationState === "failed" && (
        <p className="text-[0.78rem] text-warn italic opacity-70">翻译失败</p>
      )}
    </li>
  );
});

import { memo } from "react";
import type { Segment } from "../shared";

function SubtitleSegmentView({ segment }: { segment: Segment }) {
  const partial = segment.state === "partial";
  const edited = segment.state === "edited";
  return (
    <div
      className="py-[0.2em]"
      style={edited ? { borderLeft: "2px solid var(--color-accent)", paddingLeft: "0.5rem" } : undefined}
      data-segment-id={segment.id}
    >
      <div style={{ fontSize: "0.8em", opacity: partial ? 0.55 : 0.7 }}>
        {segment.text}
        {partial && (
          <span
            aria-hidden="true"
            className="ml-0.5 inline-block w-[2px] animate-caret-pulse align-baseline"
            style={{ height: "1em", verticalAlign: "-0.15em" }}
          />
        )}
      </div>
      {segment.translationState === "done" && segment.translation ? (
        <div>{segment.translation}</div>
      ) : null}
      {segment.translationState === "failed" && (
        <div style={{ fontSize: "0.8em", opacity: 0.4, fontStyle: "italic" }}>翻译失败</div>
      )}
    </div>
  );
}

/** Redrawn only when its own Segment record is replaced. */
export const SubtitleSegment = memo(SubtitleSegmentView);

import { useEffect, useLayoutEffect, useRef } from "react";
import type { Segment } from "../../../shared";
import { SegmentItem } from "./SegmentItem";

// Within this distance of the bottom the list keeps following new segments.
const FOLLOW_SLACK_PX = 24;

/** The ordered transcript; follows new segments while scrolled to the bottom. */
export function SegmentList({ segments }: { segments: Segment[] }) {
  const list = useRef<HTMLOListElement>(null);
  const follow = useRef(true);

  useEffect(() => {
    const panel = list.current?.parentElement;
    if (!panel) return;
    const onScroll = () => {
      follow.current = panel.scrollHeight - panel.scrollTop - panel.clientHeight < FOLLOW_SLACK_PX;
    };
    panel.addEventListener("scroll", onScroll, { passive: true });
    return () => panel.removeEventListener("scroll", onScroll);
  }, []);

  // Before paint, so no frame shows the panel short of a new segment.
  const count = segments.length;
  useLayoutEffect(() => {
    const panel = list.current?.parentElement;
    if (panel && follow.current) panel.scrollTop = panel.scrollHeight;
  }, [count]);

  return (
    <ol ref={list} className="flex flex-col gap-3">
      {segments.map((seg) => (
        <SegmentItem key={seg.id} seg={seg} />
      ))}
    </ol>
  );
}

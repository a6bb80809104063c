import { useCallback, useEffect, useRef, useState } from "react";
import { sessionSnapshot } from "./commands";
import { EventNames } from "./events";
import { mergeSegments } from "./mergeSegments";
import type { Segment } from "./types";
import { useBridgeEvent } from "./useBridgeEvent";
import { usePageVisible } from "./usePageVisible";

export interface TranscriptStream {
  segments: Segment[];
  /** Empties this instance's list only; the native transcript is untouched. */
  clear: () => void;
}

/**
 * A live transcript list: live batches from "transcript://segments", seeded by
 * `session_snapshot`. Live batches may arrive before the snapshot answers, so
 * the snapshot is merged under them (its order first, higher revision wins)
 * rather than dropped; it is dropped only when a clear (an empty batch) was
 * seen, since it may then hold segments that no longer exist.
 *
 * A hidden window hears no batches at all (a caption grows several times a
 * second, for hours); when it is shown again it keeps showing what it had
 * until a fresh snapshot replaces it.
 */
export function useTranscriptStream(): TranscriptStream {
  const visible = usePageVisible();
  const [segments, setSegments] = useState<Segment[]>([]);
  // Batches heard since the window was shown, while its snapshot is awaited;
  // null once it answered, or after a clear made it stale.
  const sinceShown = useRef<Segment[] | null>(null);

  useBridgeEvent(
    EventNames.segments,
    (batch) => {
      if (batch.length === 0) {
        sinceShown.current = null;
        setSegments([]);
        return;
      }
      if (sinceShown.current) sinceShown.current = mergeSegments(sinceShown.current, batch);
      setSegments((current) => mergeSegments(current, batch));
    },
    visible,
  );

  // Asked after the subscription went out, so no batch falls between the two.
  useEffect(() => {
    if (!visible) return;
    let removed = false;
    sinceShown.current = [];
    sessionSnapshot().then(
      (snapshot) => {
        const live = sinceShown.current;
        if (removed || live === null || !Array.isArray(snapshot)) return;
        sinceShown.current = null;
        setSegments(mergeSegments(snapshot, live));
      },
      () => {},
    );
    return () => {
      removed = true;
    };
  }, [visible]);

  const clear = useCallback(() => setSegments([]), []);
  return { segments, clear };
}

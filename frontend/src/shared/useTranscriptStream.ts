import { useCallback, useEffect, useRef, useState } from "react";
import { sessionSnapshot } from "./commands";
import { EventNames } from "./events";
import { mergeSegments } from "./mergeSegments";
import type { Segment } from "./types";
import { useBridgeEvent } from "./useBridgeEvent";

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
 */
export function useTranscriptStream(): TranscriptStream {
  const [segments, setSegments] = useState<Segment[]>([]);
  const clearSeen = useRef(false);

  useBridgeEvent(EventNames.segments, (batch) => {
    if (batch.length === 0) {
      clearSeen.current = true;
      setSegments([]);
    } else {
      setSegments((current) => mergeSegments(current, batch));
    }
  });

  // Asked after the subscription went out, so no batch falls between the two.
  useEffect(() => {
    let removed = false;
    clearSeen.current = false;
    sessionSnapshot().then(
      (snapshot) => {
        if (removed || clearSeen.current || !Array.isArray(snapshot)) return;
        setSegments((live) => mergeSegments(snapshot, live));
      },
      () => {},
    );
    return () => {
      removed = true;
    };
  }, []);

  const clear = useCallback(() => setSegments([]), []);
  return { segments, clear };
}

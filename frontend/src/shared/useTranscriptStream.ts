import { useCallback, useEffect, useState } from "react";
import { sessionSnapshot } from "./commands";
import { EventNames, listenPayload } from "./events";
import { mergeSegments } from "./mergeSegments";
import type { Segment } from "./types";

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

  useEffect(() => {
    let removed = false;
    let clearSeen = false;
    let release: (() => void) | null = null;

    listenPayload(EventNames.segments, (batch) => {
      if (removed) return;
      if (batch.length === 0) {
        clearSeen = true;
        setSegments([]);
      } else {
        setSegments((current) => mergeSegments(current, batch));
      }
    }).then(
      (un) => {
        if (removed) un();
        else release = un;
      },
      () => {},
    );

    sessionSnapshot().then(
      (snapshot) => {
        if (removed || clearSeen || !Array.isArray(snapshot)) return;
        setSegments((live) => mergeSegments(snapshot, live));
      },
      () => {},
    );

    return () => {
      removed = true;
      release?.();
    };
  }, []);

  const clear = useCallback(() => setSegments([]), []);
  return { segments, clear };
}

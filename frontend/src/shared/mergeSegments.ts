import type { Segment } from "./types";

// Above this batch size an id index beats the backward scan.
const INDEX_THRESHOLD = 8;

/**
 * Lays a batch of segment updates over a list: a new id is appended in batch
 * order, a known id is replaced only by a higher revision. Where an id occurs
 * twice the last occurrence is the one updated. Neither argument changes.
 */
export function mergeSegments(list: readonly Segment[], batch: readonly Segment[]): Segment[] {
  const out = list.slice();
  let index: Map<string, number> | null = null;
  if (batch.length > INDEX_THRESHOLD) {
    index = new Map();
    out.forEach((s, i) => index!.set(s.id, i));
  }
  for (const update of batch) {
    let at = -1;
    if (index) {
      at = index.get(update.id) ?? -1;
    } else {
      for (let i = out.length - 1; i >= 0; i--) {
        if (out[i].id === update.id) {
          at = i;
          break;
        }
      }
    }
    if (at < 0) {
      out.push(update);
      index?.set(update.id, out.length - 1);
    } else if (update.revision > out[at].revision) {
      out[at] = update;
    }
  }
  return out;
}

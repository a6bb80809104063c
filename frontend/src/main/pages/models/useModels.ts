import { useCallback, useEffect, useRef, useState } from "react";
import {
  errorMessage,
  EventNames,
  modelsList,
  useBridgeEvent,
  type ModelProgress,
  type ModelsList,
} from "../../../shared";
import { isTerminal } from "./modelText";

export interface Models {
  /** The last answer of `models_list` (or of a command answering the list); null until one came. */
  list: ModelsList | null;
  /** Text of the last failed read; cleared by the next good one. */
  error: string | null;
  /** The running job: the list's own, or a later "models://progress" (live only). */
  job: ModelProgress | null;
  /** The final progress of the last job that failed (live only). */
  failed: ModelProgress | null;
  /** Reads the list again; a failure lands in `error`, the old list stays. */
  reload: () => Promise<void>;
  /** As reload, with the error taken away while the read runs. */
  retry: () => void;
  /** Takes a list that another command answered (select, remove). */
  replace: (list: ModelsList) => void;
}

/**
 * The model list, read when the component mounts; answers after it left are
 * dropped. `live` also follows the download job: its subscription goes out
 * before the first read, so no progress falls between the list and the
 * events, and the list is read again when a job ends.
 */
export function useModels(live = false): Models {
  const [list, setList] = useState<ModelsList | null>(null);
  const [error, setError] = useState<string | null>(null);
  // A progress event holds until the next answered list, which carries the job itself.
  const [progress, setProgress] = useState<{ job: ModelProgress | null; of: ModelsList | null } | null>(null);
  const [failed, setFailed] = useState<ModelProgress | null>(null);
  const gone = useRef(false);

  const reload = useCallback(async () => {
    try {
      const answer = await modelsList();
      if (gone.current) return;
      setList(answer);
      setError(null);
    } catch (e) {
      if (!gone.current) setError(errorMessage(e));
    }
  }, []);

  useBridgeEvent(
    EventNames.modelsProgress,
    (p) => {
      if (!isTerminal(p.phase)) {
        setProgress({ job: p, of: list });
        return;
      }
      if (p.phase === "failed") setFailed(p);
      setProgress({ job: null, of: list });
      void reload();
    },
    live,
  );

  useEffect(() => {
    gone.current = false;
    void reload();
    return () => {
      gone.current = true;
    };
  }, [reload]);

  const retry = useCallback(() => {
    setError(null);
    void reload();
  }, [reload]);
  const replace = useCallback((next: ModelsList) => {
    if (!gone.current) setList(next);
  }, []);

  const job = progress && progress.of === list ? progress.job : (list?.job ?? null);
  return { list, error, job, failed, reload, retry, replace };
}

import { useCallback, useEffect, useRef, useState } from "react";
import { errorMessage, modelsList, type ModelsList } from "../../../shared";

export interface Models {
  /** The last answer of `models_list` (or of a command answering the list); null until one came. */
  list: ModelsList | null;
  /** Text of the last failed read; cleared by the next good one. */
  error: string | null;
  /** Reads the list again; a failure lands in `error`, the old list stays. */
  reload: () => Promise<void>;
  /** As reload, with the error taken away while the read runs. */
  retry: () => void;
  /** Takes a list that another command answered (select, remove). */
  replace: (list: ModelsList) => void;
}

/** The model list, read when the component mounts; answers after it left are dropped. */
export function useModels(): Models {
  const [list, setList] = useState<ModelsList | null>(null);
  const [error, setError] = useState<string | null>(null);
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

  useEffect(() => {
    gone.current = false;
    void reload();
    return () => {
      gone.current = true;
    };
  }, [reload]);

  const replace = useCallback((next: ModelsList) => {
    if (!gone.current) setList(next);
  }, []);
  const retry = useCallback(() => {
    setError(null);
    void reload();
  }, [reload]);
  return { list, error, reload, retry, replace };
}

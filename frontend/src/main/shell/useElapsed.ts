import { useEffect, useRef, useState } from "react";
import { usePageVisible } from "../../shared";

/**
 * Milliseconds since `running` became true, ticking once a second while the
 * window is shown (and brought up to date when it is shown again); 0 while
 * not running.
 */
export function useElapsed(running: boolean): number {
  const visible = usePageVisible();
  const since = useRef<number | null>(null);
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    since.current = running ? Date.now() : null;
    setElapsed(0);
  }, [running]);
  useEffect(() => {
    const start = since.current;
    if (!running || !visible || start === null) return;
    setElapsed(Date.now() - start);
    const timer = setInterval(() => setElapsed(Date.now() - start), 1000);
    return () => clearInterval(timer);
  }, [running, visible]);
  return elapsed;
}

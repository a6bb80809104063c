import { useEffect, useState } from "react";

/** Milliseconds since `running` became true, ticking once a second; 0 while false. */
export function useElapsed(running: boolean): number {
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    if (!running) {
      setElapsed(0);
      return;
    }
    const since = Date.now();
    setElapsed(0);
    const timer = setInterval(() => setElapsed(Date.now() - since), 1000);
    return () => clearInterval(timer);
  }, [running]);
  return elapsed;
}

import { useEffect, useState } from "react";
import { listen } from "./bridge.js";
import { EventNames } from "./events.js";

// Holds the session status as the native side announces it; the full
// transcript merge comes with the transcript pages.
export function useTaskStatus() {
  const [status, setStatus] = useState("ready");
  useEffect(() => {
    let release = null;
    let gone = false;
    listen(EventNames.transcriptState, (e) => setStatus(String(e.payload)))
      .then((un) => (gone ? un() : (release = un)))
      .catch(() => {});
    return () => {
      gone = true;
      if (release) release();
    };
  }, []);
  return status;
}

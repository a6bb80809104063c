import { useEffect, useState } from "react";
import { EventNames, listenPayload } from "../../../shared";
import { decayPeak, levelFraction, litDots } from "../../lib/level";
import { LevelDots } from "./LevelDots";

/** Live five-dot level of "transcript://level" while active; a peak falls by a quarter per value. */
export function DeviceLevelMeter({ active }: { active: boolean }) {
  const [held, setHeld] = useState(0);

  useEffect(() => {
    setHeld(0);
    if (!active) return;
    let gone = false;
    let release: (() => void) | null = null;
    listenPayload(EventNames.level, (rms) => {
      if (!gone) setHeld((h) => decayPeak(h, levelFraction(rms)));
    }).then(
      (un) => (gone ? un() : (release = un)),
      () => {},
    );
    return () => {
      gone = true;
      release?.();
      setHeld(0);
    };
  }, [active]);

  return <LevelDots dots={litDots(held)} animated />;
}

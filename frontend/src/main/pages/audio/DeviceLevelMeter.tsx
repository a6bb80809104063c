import { useEffect, useState } from "react";
import { EventNames, useBridgeEvent } from "../../../shared";
import { decayPeak, levelFraction, litDots } from "../../lib/level";
import { LevelDots } from "./LevelDots";

/** Live five-dot level of "transcript://level" while active; a peak falls by a quarter per value. */
export function DeviceLevelMeter({ active }: { active: boolean }) {
  const [held, setHeld] = useState(0);

  // Every start and stop begins from an unlit meter.
  useEffect(() => setHeld(0), [active]);
  useBridgeEvent(EventNames.level, (rms) => setHeld((h) => decayPeak(h, levelFraction(rms))), active);

  return <LevelDots dots={litDots(held)} animated />;
}

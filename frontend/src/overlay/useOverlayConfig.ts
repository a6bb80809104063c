import { useEffect, useRef, useState } from "react";
import { EventNames, overlayConfigGet, useBridgeEvent, type OverlayConfig } from "../shared";
import { DEFAULT_OVERLAY_CONFIG } from "./defaultConfig";

/** The overlay's configuration: every "overlay://state" wins over the first read. */
export function useOverlayConfig(): OverlayConfig {
  const [config, setConfig] = useState<OverlayConfig>(DEFAULT_OVERLAY_CONFIG);
  const liveSeen = useRef(false);

  useBridgeEvent(EventNames.overlayState, (cfg) => {
    liveSeen.current = true;
    setConfig(cfg);
  });

  useEffect(() => {
    let gone = false;
    overlayConfigGet().then(
      (cfg) => {
        if (!gone && !liveSeen.current) setConfig(cfg);
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);
  return config;
}

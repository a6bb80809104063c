import { useEffect, useState } from "react";
import { EventNames, listenPayload, overlayConfigGet, type OverlayConfig } from "../shared";
import { DEFAULT_OVERLAY_CONFIG } from "./defaultConfig";

/** The overlay's configuration: every "overlay://state" wins over the first read. */
export function useOverlayConfig(): OverlayConfig {
  const [config, setConfig] = useState<OverlayConfig>(DEFAULT_OVERLAY_CONFIG);
  useEffect(() => {
    let gone = false;
    let liveSeen = false;
    let release: (() => void) | null = null;
    listenPayload(EventNames.overlayState, (cfg) => {
      liveSeen = true;
      if (!gone) setConfig(cfg);
    }).then(
      (un) => (gone ? un() : (release = un)),
      () => {},
    );
    overlayConfigGet().then(
      (cfg) => {
        if (!gone && !liveSeen) setConfig(cfg);
      },
      () => {},
    );
    return () => {
      gone = true;
      release?.();
    };
  }, []);
  return config;
}

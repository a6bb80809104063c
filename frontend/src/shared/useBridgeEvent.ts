import { useLayoutEffect, useRef } from "react";
import { listenPayload, type EventName, type EventPayloads } from "./events";

/**
 * Calls `handler` with each payload of `event` while `active`. The
 * subscription is released with the component or when `active` turns false,
 * also when the bridge confirms it only after that; nothing arrives after the
 * release. The latest `handler` is called, so one that reads the render's
 * values needs no new subscription. A refused subscription is silent: the
 * page then simply sees no events.
 *
 * Subscribed in a layout effect: the subscription leaves before any command
 * the component's other effects send (the bridge handles messages in order),
 * so no event falls between a first read and the events that follow it.
 */
export function useBridgeEvent<E extends EventName>(
  event: E,
  handler: (payload: EventPayloads[E]) => void,
  active = true,
): void {
  const latest = useRef(handler);
  useLayoutEffect(() => {
    latest.current = handler;
  });

  useLayoutEffect(() => {
    if (!active) return;
    let gone = false;
    let release: (() => void) | null = null;
    listenPayload(event, (payload) => {
      if (!gone) latest.current(payload);
    }).then(
      (un) => (gone ? un() : (release = un)),
      () => {},
    );
    return () => {
      gone = true;
      release?.();
    };
  }, [event, active]);
}

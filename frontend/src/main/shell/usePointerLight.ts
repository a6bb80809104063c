import { useEffect, useRef, useState, type PointerEvent } from "react";

export interface PointerLight {
  hovered: boolean;
  /** Pointer position inside the element, px. */
  x: number;
  y: number;
  /** Current angle of the ring's highlight, degrees clockwise from up. */
  angle: number;
  onPointerMove: (e: PointerEvent<HTMLElement>) => void;
  onPointerEnter: () => void;
  onPointerLeave: () => void;
}

// The highlight eases towards the pointer's direction (critically damped,
// rate 9/s) so a quick sweep reads as motion rather than a jump.
const RATE = 9;
const MAX_STEP_S = 0.05;
const SETTLED_DEG = 0.2;

function wrap(deg: number): number {
  return ((((deg + 180) % 360) + 360) % 360) - 180;
}

export function usePointerLight(): PointerLight {
  const [hovered, setHovered] = useState(false);
  const [pos, setPos] = useState({ x: 0, y: 0 });
  const [angle, setAngle] = useState(0);
  const current = useRef(0);
  const target = useRef(0);
  const frame = useRef<number | null>(null);
  const last = useRef<number | null>(null);

  const tick = (now: number) => {
    const step = last.current === null ? 1 / 60 : Math.min(MAX_STEP_S, (now - last.current) / 1000);
    last.current = now;
    const diff = wrap(target.current - current.current);
    current.current += diff * (1 - Math.exp(-RATE * step));
    setAngle(current.current);
    if (Math.abs(diff) > SETTLED_DEG) {
      frame.current = requestAnimationFrame(tick);
    } else {
      frame.current = null;
      last.current = null;
    }
  };

  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );

  return {
    hovered,
    x: pos.x,
    y: pos.y,
    angle,
    onPointerMove(e) {
      const r = e.currentTarget.getBoundingClientRect();
      const x = Math.round((e.clientX - r.left) * 10) / 10;
      const y = Math.round((e.clientY - r.top) * 10) / 10;
      setPos({ x, y });
      const dx = x - r.width / 2;
      const dy = y - r.height / 2;
      target.current = (Math.atan2(dx, -dy) * 180) / Math.PI;
      if (frame.current === null) frame.current = requestAnimationFrame(tick);
    },
    onPointerEnter: () => setHovered(true),
    onPointerLeave: () => setHovered(false),
  };
}

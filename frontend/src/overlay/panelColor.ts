// The panel's background from the configured colour and opacity: only the
// background is see-through, the text stays opaque.

const HEX6 = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i;

export function panelBackground(bgColor: string, opacity: number): string {
  const alpha = opacity / 100;
  const m = HEX6.exec(bgColor.trim());
  if (!m) return `rgba(16, 16, 24, ${alpha})`;
  const [r, g, b] = [m[1], m[2], m[3]].map((h) => parseInt(h, 16));
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

/** The application's mark: four rising bars and a short dash, in the text colour. */
export function Mark({ className }: { className?: string }) {
  const bars = [
    { x: 60, h: 100 },
    { x: 150, h: 200 },
    { x: 240, h: 300 },
    { x: 330, h: 200 },
  ];
  return (
    <svg
      viewBox="0 0 520 520"
      className={className}
      fill="none"
      stroke="currentColor"
      strokeWidth={48}
      strokeLinecap="round"
      aria-hidden="true"
      focusable="false"
    >
      {bars.map(({ x, h }) => (
        <line key={x} x1={x} y1={260 - h / 2} x2={x} y2={260 + h / 2} />
      ))}
      <line x1={410} y1={260} x2={460} y2={260} />
    </svg>
  );
}

import { cx } from "../../ui";
import { levelFraction, litDots } from "../../lib/level";

export interface LevelDotsProps {
  /** Lit dots, 0..5. */
  dots: number;
  animated: boolean;
}

/** Five dots as one image, lit from the left. */
export function LevelDots({ dots, animated }: LevelDotsProps) {
  return (
    <span role="img" aria-label="输入电平" data-lit={dots} className="inline-flex items-center gap-1">
      {[0, 1, 2, 3, 4].map((i) => (
        <span
          key={i}
          className={cx(
            "size-1.5 rounded-full",
            animated && "transition-colors duration-150",
            i < dots ? "bg-success" : "bg-surface-2",
          )}
        />
      ))}
    </span>
  );
}

/** The dots of one measured value, without decay. */
export function StaticLevelDots({ level }: { level: number }) {
  return <LevelDots dots={litDots(levelFraction(level))} animated={false} />;
}

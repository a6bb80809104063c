import { Children, type ReactNode } from "react";
import { SectionTitle } from "./SectionTitle";

export interface SectionProps {
  title?: ReactNode;
  /** A small note under the card. */
  footer?: ReactNode;
  children?: ReactNode;
}

/** A titled card of Rows; a hairline separates each child from the one above. */
export function Section({ title, footer, children }: SectionProps) {
  const items = Children.toArray(children);
  return (
    <section className="flex flex-col gap-2">
      {title != null && <SectionTitle>{title}</SectionTitle>}
      <div className="overflow-hidden rounded-card bg-surface-1">
        {items.map((child, i) => (
          <div key={i} className="relative">
            {i > 0 && (
              <div
                aria-hidden="true"
                className="absolute top-0 right-4 left-4 h-px bg-border-subtle/60"
              />
            )}
            {child}
          </div>
        ))}
      </div>
      {footer != null && <p className="px-1 text-[0.7rem] leading-relaxed text-ink-2">{footer}</p>}
    </section>
  );
}

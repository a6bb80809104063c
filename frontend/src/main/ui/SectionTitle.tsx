import type { ReactNode } from "react";

export function SectionTitle({ children }: { children?: ReactNode }) {
  return <h3 className="px-1 text-xs font-medium text-ink-2">{children}</h3>;
}

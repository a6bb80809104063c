import type { ReactNode } from "react";

export function ValueText({ children }: { children?: ReactNode }) {
  return <span className="font-mono text-xs text-ink-1">{children}</span>;
}

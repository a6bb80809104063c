import type { ReactNode } from "react";

export interface RadioGroupProps {
  /** Accessible name of the group. */
  label: string;
  children?: ReactNode;
}

export function RadioGroup({ label, children }: RadioGroupProps) {
  return (
    <div role="radiogroup" aria-label={label} className="flex flex-col gap-2.5">
      {children}
    </div>
  );
}

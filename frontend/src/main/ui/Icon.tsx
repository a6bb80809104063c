import { ICONS, type IconName } from "./icons";

export interface IconProps {
  name: IconName;
  /** Width and height in px. */
  size?: number;
  strokeWidth?: number;
  className?: string;
}

/** A glyph of the icon table, hidden from assistive technology. */
export function Icon({ name, size = 16, strokeWidth, className }: IconProps) {
  const Glyph = ICONS[name];
  return (
    <Glyph
      width={size}
      height={size}
      strokeWidth={strokeWidth ?? 1.5}
      className={className}
      aria-hidden="true"
      focusable="false"
    />
  );
}

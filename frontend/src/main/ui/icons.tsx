import type { ComponentType, SVGProps } from "react";
import {
  ArrowDownTrayIcon,
  ArrowPathIcon,
  ArrowTopRightOnSquareIcon,
  ArrowUturnLeftIcon,
  CheckIcon,
  ChevronRightIcon,
  CpuChipIcon,
  Cog6ToothIcon,
  ExclamationTriangleIcon,
  FolderOpenIcon,
  HeartIcon,
  InformationCircleIcon,
  LanguageIcon,
  MicrophoneIcon,
  PaintBrushIcon,
  PlayIcon,
  ShieldCheckIcon,
  SparklesIcon,
  SpeakerWaveIcon,
  StopIcon,
  SwatchIcon,
  WindowIcon,
} from "@heroicons/react/24/outline";

type Glyph = ComponentType<SVGProps<SVGSVGElement> & { title?: string }>;

function KeyboardGlyph(props: SVGProps<SVGSVGElement>) {
  return (
    <svg
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.5}
      strokeLinecap="round"
      strokeLinejoin="round"
      {...props}
    >
      <rect x="2" y="7" width="20" height="10" rx="2" />
      <path d="M6 11h.01M9 11h.01M12 11h.01M15 11h.01M18 11h.01M8 14.5h8" />
    </svg>
  );
}

// A generic repository mark of our own: a code bracket pair inside a book.
function RepositoryGlyph(props: SVGProps<SVGSVGElement>) {
  return (
    <svg viewBox="0 0 24 24" fill="currentColor" {...props} strokeWidth={undefined}>
      <path
        fillRule="evenodd"
        d="M5 3.5A2.5 2.5 0 0 1 7.5 1H19a1 1 0 0 1 1 1v17a1 1 0 0 1-1 1h-2v2.2a.5.5 0 0 1-.8.4L14.5 21.3l-1.7 1.3a.5.5 0 0 1-.8-.4V20H7.5A2.5 2.5 0 0 1 5 17.5v-14ZM7.5 17a.5.5 0 0 0 0 1H12v-1H7.5ZM18 3H7.5a.5.5 0 0 0-.5.5v11.55c.16-.03.33-.05.5-.05H18V3Zm-7.3 3.3a.75.75 0 0 1 0 1.06L9.06 9l1.64 1.64a.75.75 0 1 1-1.06 1.06l-2.17-2.17a.75.75 0 0 1 0-1.06L9.64 6.3a.75.75 0 0 1 1.06 0Zm3.6 0a.75.75 0 0 1 1.06 0l2.17 2.17a.75.75 0 0 1 0 1.06l-2.17 2.17a.75.75 0 1 1-1.06-1.06L15.94 9 14.3 7.36a.75.75 0 0 1 0-1.06Z"
      />
    </svg>
  );
}

/** Every icon key the main window's views pass to Icon. */
export const ICONS = {
  waveform: MicrophoneIcon,
  speaker: SpeakerWaveIcon,
  overlay: WindowIcon,
  translate: LanguageIcon,
  chip: CpuChipIcon,
  settings: Cog6ToothIcon,
  keyboard: KeyboardGlyph,
  info: InformationCircleIcon,
  play: PlayIcon,
  stop: StopIcon,
  refresh: ArrowPathIcon,
  reset: ArrowUturnLeftIcon,
  folder: FolderOpenIcon,
  external: ArrowTopRightOnSquareIcon,
  alert: ExclamationTriangleIcon,
  check: CheckIcon,
  brush: PaintBrushIcon,
  swatch: SwatchIcon,
  sparkle: SparklesIcon,
  shield: ShieldCheckIcon,
  repository: RepositoryGlyph,
  heart: HeartIcon,
  download: ArrowDownTrayIcon,
  chevron: ChevronRightIcon,
} satisfies Record<string, Glyph>;

export type IconName = keyof typeof ICONS;

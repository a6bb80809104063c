import { PageFrame } from "../ui";

export interface AudioPageProps {
  /** Switches the main window to the permissions page. */
  onOpenPermissions: () => void;
}

export function AudioPage(_props: AudioPageProps) {
  return <PageFrame title="音频" />;
}

import { useTranscriptStream } from "../shared";
import { EditChrome } from "./EditChrome";
import { SubtitleView } from "./SubtitleView";
import { useOverlayConfig } from "./useOverlayConfig";

export function OverlayApp() {
  const config = useOverlayConfig();
  const { segments } = useTranscriptStream();
  return (
    <div className="fixed inset-0">
      <SubtitleView
        segments={segments}
        fontSize={config.fontSize}
        fontColor={config.fontColor}
        opacity={config.opacity}
        bgColor={config.bgColor}
        glow={config.glow}
      />
      {config.mode === "edit" && <EditChrome />}
    </div>
  );
}

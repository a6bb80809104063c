import { openPrivacySettings, type AudioSourceKind } from "../../../shared";
import { Banner, Button, HAS_PRIVACY_PANES } from "../../ui";

export interface SilenceHelpProps {
  source: AudioSourceKind;
  onOpenPermissions: () => void;
}

/** Troubleshooting for a capture that delivers only silence. */
export function SilenceHelp({ source, onOpenPermissions }: SilenceHelpProps) {
  return (
    <Banner tone="warn" title="收不到声音（电平 ≈ 0）">
      <ul className="list-disc pl-4">
        {source !== "mic" && (
          <>
            <li>确认播放器正在输出声音，且系统音量不为零。</li>
            <li>检查所选输出设备是否就是播放器正在使用的设备（PulseAudio / PipeWire 的声音设置里可查看）。</li>
            <li>所选设备为虚拟声卡（如 null sink）时，需先将播放器的声音路由至它。</li>
          </>
        )}
        {source !== "loopback" && <li>检查麦克风权限；虚拟回环设备需换为真实麦克风。</li>}
      </ul>
      <div className="mt-2 flex gap-1.5">
        <Button size="sm" onClick={onOpenPermissions}>
          去「权限」页检测
        </Button>
        {HAS_PRIVACY_PANES && (
          <Button size="sm" variant="ghost" onClick={() => void openPrivacySettings("systemAudio").catch(() => {})}>
            直接打开系统设置
          </Button>
        )}
      </div>
    </Banner>
  );
}

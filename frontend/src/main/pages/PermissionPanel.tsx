import { useState } from "react";
import {
  errorMessage,
  openPrivacySettings,
  permissionProbeSystemAudio,
  permissionRequestMic,
  type PrivacyPane,
  type SystemAudioProbe,
} from "../../shared";
import { probeLevelText } from "../lib/level";
import { useStore } from "../store";
import { Badge, Banner, Button, HAS_PRIVACY_PANES, IS_WINDOWS, Row, Section } from "../ui";
import { DeviceLevelMeter } from "./audio/DeviceLevelMeter";
import { StaticLevelDots } from "./audio/LevelDots";
import { micActions, micLook, probeLook } from "./permissions/states";

/** The permission checks shown by the permissions page and the welcome screen. */
export function PermissionPanel() {
  const { permissions, status, refreshPermission, refreshDevices } = useStore();
  const [probing, setProbing] = useState(false);
  const [requesting, setRequesting] = useState(false);
  const [probe, setProbe] = useState<SystemAudioProbe | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const mic = permissions?.microphone ?? "unknown";
  const promptable = permissions?.microphonePromptable ?? false;
  const micState = micLook(mic, promptable);
  const micCan = micActions(mic, promptable);
  const verdict = probeLook(probe);

  const openSettings = (pane: PrivacyPane) =>
    void openPrivacySettings(pane).catch((e: unknown) => setError(errorMessage(e)));

  const requestMic = async () => {
    setRequesting(true);
    setInfo(null);
    setError(null);
    try {
      const answer = await permissionRequestMic();
      if (answer.timedOut) setInfo("等待系统弹窗超时。弹窗可能仍停留在屏幕上，确认后请重新检测。");
      await refreshPermission();
      if (answer.state === "granted") await refreshDevices();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setRequesting(false);
    }
  };

  const runProbe = async () => {
    setProbing(true);
    setInfo(null);
    setError(null);
    try {
      setProbe(await permissionProbeSystemAudio());
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setProbing(false);
    }
  };

  const systemRow = IS_WINDOWS ? (
    <Row
      icon="speaker"
      title="系统声音录制"
      description="Windows 暂不提供系统声音检测；转写时的系统声音采集仍然可用。"
      control={<Badge tone="muted">不可用</Badge>}
    />
  ) : (
    <Row
      icon="speaker"
      title="系统声音录制"
      description={
        <>
          <span>{probing ? "正在检测系统声音，请保持播放。" : verdict.description}</span>
          {probing && (
            <span className="mt-1 flex items-center gap-2">
              <DeviceLevelMeter active />
              <span className="font-mono">实时电平</span>
            </span>
          )}
          {!probing && probe && (
            <span className="mt-1 flex items-center gap-2">
              <StaticLevelDots level={probe.peak} />
              <span className="font-mono">
                {`峰值 ${probeLevelText(probe.peak)} · 均值 ${probeLevelText(probe.rms)}`}
              </span>
            </span>
          )}
        </>
      }
      control={
        <div className="flex items-center gap-1.5">
          <Badge tone={verdict.tone}>{verdict.badge}</Badge>
          {verdict.settings && HAS_PRIVACY_PANES && (
            <Button size="sm" onClick={() => openSettings("systemAudio")}>
              打开设置
            </Button>
          )}
          <Button
            size="sm"
            pending={probing}
            disabled={status === "capturing"}
            onClick={() => void runProbe()}
          >
            检测
          </Button>
        </div>
      }
    />
  );

  return (
    <div className="flex flex-col gap-3">
      {error !== null && (
        <Banner tone="error" title="操作失败">
          <span className="font-mono text-[0.95em]">{error}</span>
        </Banner>
      )}
      {info !== null && <Banner tone="info">{info}</Banner>}
      <Section title="权限" footer="音频只在本机处理，不会上传；是否允许录音由声音服务器（PulseAudio / PipeWire）决定。">
        <Row
          icon="waveform"
          title="麦克风"
          description={micState.description}
          control={
            <div className="flex items-center gap-1.5">
              <Badge tone={micState.tone}>{micState.badge}</Badge>
              {micCan.request && (
                <Button size="sm" pending={requesting} onClick={() => void requestMic()}>
                  请求权限
                </Button>
              )}
              {micCan.settings && HAS_PRIVACY_PANES && (
                <Button size="sm" onClick={() => openSettings("microphone")}>
                  打开设置
                </Button>
              )}
            </div>
          }
        />
        {systemRow}
      </Section>
    </div>
  );
}

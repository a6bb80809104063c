import { useStore } from "../store";
import { Banner, Button, PageFrame, RadioCard, RadioGroup, Row, Section, SectionTitle, Select } from "../ui";
import { DeviceLevelMeter } from "./audio/DeviceLevelMeter";
import { SilenceHelp } from "./audio/SilenceHelp";
import { deviceDescription, SOURCES } from "./audio/sources";

export interface AudioPageProps {
  /** Switches the main window to the permissions page. */
  onOpenPermissions: () => void;
}

export function AudioPage({ onOpenPermissions }: AudioPageProps) {
  const s = useStore();
  const capturing = s.status === "capturing";
  const options =
    s.devices.length > 0
      ? s.devices.map((d) => ({ value: d.id, label: d.name }))
      : [{ value: "", label: "（未找到设备）" }];

  return (
    <PageFrame title="音频">
      {s.deviceError !== null && (
        <Banner tone="warn" title="无法枚举音频设备">
          <p className="font-mono text-[0.95em]">{s.deviceError}</p>
          <p className="mt-1">仍可使用「系统默认」设备，仅手动指定设备受影响。</p>
          <p className="mt-1">
            设备列表来自声音服务器（PulseAudio / PipeWire）——确认它正在运行、本程序没有被沙箱（Flatpak、Snap）禁止录音，再去「权限」页检测一下。
            <Button size="sm" className="ml-2" onClick={onOpenPermissions}>
              查看权限
            </Button>
          </p>
        </Banner>
      )}
      {s.audio && s.audio.silent && s.audio.segments === 0 && (
        <SilenceHelp source={s.audioSource} onOpenPermissions={onOpenPermissions} />
      )}
      <div className="flex flex-col gap-2">
        <SectionTitle>音源</SectionTitle>
        <RadioGroup label="音源">
          {SOURCES.map((src) => (
            <RadioCard
              key={src.value}
              title={src.title}
              description={src.description}
              selected={s.audioSource === src.value}
              disabled={capturing}
              // The selected card is no change: choosing it again would only
              // forget the chosen device.
              onSelect={() => {
                if (s.audioSource !== src.value) void s.setAudioSource(src.value);
              }}
            />
          ))}
        </RadioGroup>
        <p className="px-1 text-[0.7rem] leading-relaxed text-ink-2">更换音源后设备列表将重新枚举。</p>
      </div>
      <Section title="输入设备">
        <Row
          icon="waveform"
          title="输入设备"
          description={deviceDescription(s.devices, s.device)}
          control={
            <div className="flex items-center gap-1.5">
              <DeviceLevelMeter active={capturing} />
              <Select
                label="输入设备"
                value={s.device}
                options={options}
                disabled={capturing}
                onChange={(id) => void s.setDevice(id)}
                className="max-w-[13rem]"
              />
              <Button size="sm" icon="refresh" onClick={() => void s.refreshDevices()}>
                刷新
              </Button>
            </div>
          }
        />
      </Section>
      {capturing && <p className="text-[0.7rem] text-ink-2">采集期间修改设备仅下次会话生效。</p>}
    </PageFrame>
  );
}

import type { AudioDevice, AudioSourceKind } from "../../../shared";

export const SOURCES: readonly { value: AudioSourceKind; title: string; description: string }[] = [
  {
    value: "loopback",
    title: "系统声音",
    description: "转写播放器输出的声音（所选输出设备的监听源）。",
  },
  { value: "mic", title: "麦克风", description: "只转写麦克风输入，不碰播放器。" },
  {
    value: "mix",
    title: "麦克风 + 系统声",
    description: "两路同时采集：对方的声音和你的都进转写，适合会议。",
  },
];

/** "2 声道 · 48000 Hz · 系统默认" for the chosen device; none when it is not listed. */
export function deviceDescription(devices: AudioDevice[], id: string): string | undefined {
  const d = devices.find((x) => x.id === id);
  if (!d) return undefined;
  return `${d.channels} 声道 · ${d.sampleRate} Hz${d.isDefault ? " · 系统默认" : ""}`;
}

import { useEffect, useState } from "react";
import type { OverlayConfig, OverlayMode } from "../../shared";
import { useStore } from "../store";
import {
  Button,
  ColorInput,
  HotkeyRecorder,
  IS_MAC,
  PageFrame,
  Row,
  Section,
  Select,
  Slider,
  Switch,
  type SelectOption,
} from "../ui";

const MODE_OPTIONS: readonly SelectOption<OverlayMode>[] = [
  { value: "locked", label: "锁定（穿透）" },
  { value: "edit", label: "编辑" },
];

type SliderField = "fontSize" | "opacity" | "maxLines";

export function OverlayPage() {
  const s = useStore();
  const cfg = s.overlayCfg;
  const [working, setWorking] = useState<OverlayConfig | null>(cfg);

  useEffect(() => setWorking(cfg), [cfg]);

  if (!cfg || !working) {
    return (
      <PageFrame title="悬浮窗">
        <p className="text-sm text-ink-2">读取配置中…</p>
      </PageFrame>
    );
  }

  const slider = (field: SliderField, min: number, max: number, label: string, unit: string) => (
    <div className="w-56">
      <Slider
        label={label}
        value={working[field]}
        min={min}
        max={max}
        format={(n) => `${n}${unit}`}
        onChange={(v) => setWorking((w) => (w ? { ...w, [field]: v } : w))}
        onCommit={(v) => void s.updateOverlay({ [field]: v })}
      />
    </div>
  );

  return (
    <PageFrame title="悬浮窗">
      <Section title="显示">
        <Row
          icon="overlay"
          title={s.overlayVisible ? "隐藏悬浮窗" : "显示悬浮窗"}
          control={
            <Button size="sm" onClick={() => void s.toggleOverlay()}>
              {s.overlayVisible ? "隐藏" : "显示"}
            </Button>
          }
        />
        <Row
          icon="keyboard"
          title="交互模式"
          description={
            cfg.mode === "locked"
              ? "鼠标完全穿透，仅能通过快捷键或托盘菜单操作。"
              : "可拖动、缩放、选中文字，会遮挡下层操作。"
          }
          control={
            <Select
              label="交互模式"
              value={cfg.mode}
              options={MODE_OPTIONS}
              onChange={(mode) => void s.setOverlayMode(mode)}
            />
          }
        />
        <Row
          icon="check"
          title="始终置顶"
          control={<span className="text-xs text-ink-1">已开启</span>}
          unavailableReason={IS_MAC ? "macOS 上强制开启。" : undefined}
        />
      </Section>
      <Section title="快捷键" footer="仅支持「修饰键 + 单键」组合；已被桌面环境或其他程序占用的组合无法注册。">
        {s.hotkeys.length === 0 ? (
          <Row title="读取中…" />
        ) : (
          s.hotkeys.map((h) => (
            <Row
              key={h.id}
              icon="keyboard"
              title={h.label}
              description={
                !h.registered ? (
                  <span className="text-warn">注册失败，可能已被其他应用占用</span>
                ) : h.customized ? (
                  "已改过键位"
                ) : undefined
              }
              control={
                <HotkeyRecorder pretty={h.acceleratorPretty} onRecord={(acc) => void s.rebindHotkey(h.id, acc)} />
              }
            />
          ))
        )}
      </Section>
      <Section title="外观" footer="仅背景透明，文字始终不透明。">
        <Row icon="waveform" title="字号" control={slider("fontSize", 10, 48, "字号", " px")} />
        <Row
          icon="overlay"
          title="背景不透明度"
          description="过高会遮挡画面。"
          control={slider("opacity", 0, 100, "背景不透明度", "%")}
        />
        <Row
          icon="translate"
          title="显示行数"
          description="超出部分不可见。"
          control={slider("maxLines", 1, 20, "显示行数", " 行")}
        />
        <Row
          icon="brush"
          title="文字颜色"
          control={<ColorInput value={cfg.fontColor} onCommit={(c) => void s.updateOverlay({ fontColor: c })} />}
        />
        <Row
          icon="sparkle"
          title="彩虹边框"
          control={
            <Switch label="彩虹边框" checked={cfg.glow} onChange={(on) => void s.updateOverlay({ glow: on })} />
          }
        />
        <Row
          icon="swatch"
          title="背景颜色"
          control={<ColorInput value={cfg.bgColor} onCommit={(c) => void s.updateOverlay({ bgColor: c })} />}
        />
      </Section>
    </PageFrame>
  );
}

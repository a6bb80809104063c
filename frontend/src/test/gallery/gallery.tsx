// Every settings widget on one page, for the browser tests' keyboard checks.
// Built only by those tests; never part of the application's bundle.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import "../../styles.css";
import {
  Badge,
  Button,
  ColorInput,
  HotkeyRecorder,
  PageFrame,
  ProgressBar,
  RadioCard,
  RadioGroup,
  Row,
  Section,
  Select,
  Slider,
  Switch,
  ValueText,
} from "../../main/ui";

declare global {
  interface Window {
    __events: Array<[string, unknown]>;
  }
}
window.__events = [];
const note = (what: string, value?: unknown) => window.__events.push([what, value]);

function Gallery() {
  const [source, setSource] = useState("loopback");
  const [engine, setEngine] = useState("local-nmt");
  const [glow, setGlow] = useState(true);
  const [size, setSize] = useState(22);
  return (
    <PageFrame title="控件">
      <RadioGroup label="音源">
        {[
          ["loopback", "系统声音", false],
          ["mic", "麦克风", true],
          ["mix", "麦克风 + 系统声", false],
        ].map(([value, title, disabled]) => (
          <RadioCard
            key={value as string}
            title={title as string}
            description="说明文字"
            selected={source === value}
            disabled={disabled as boolean}
            onSelect={() => {
              note("radio", value);
              setSource(value as string);
            }}
          />
        ))}
      </RadioGroup>
      <Section title="设置" footer="脚注文字。">
        <Row
          icon="translate"
          title="翻译引擎"
          description="本地离线运行。"
          control={
            <Select
              label="翻译引擎"
              value={engine}
              onChange={(v) => {
                note("select", v);
                setEngine(v);
              }}
              options={[
                { value: "local-nmt", label: "本地离线（opus-mt）" },
                { value: "off", label: "关闭（只看原文）" },
                { value: "remote-api", label: "在线 API", unavailableReason: "未接入" },
              ]}
            />
          }
        />
        <Row
          icon="sparkle"
          title="彩虹边框"
          control={
            <Switch
              label="彩虹边框"
              checked={glow}
              onChange={(v) => {
                note("switch", v);
                setGlow(v);
              }}
            />
          }
        />
        <Row
          icon="waveform"
          title="字号"
          control={
            <div className="w-56">
              <Slider
                label="字号"
                value={size}
                min={10}
                max={48}
                defaultValue={22}
                format={(n) => `${n} px`}
                onChange={setSize}
                onCommit={(v) => note("commit", v)}
              />
            </div>
          }
        />
        <Row icon="brush" title="文字颜色" control={<ColorInput value="#ffffff" onCommit={(c) => note("color", c)} />} />
        <Row icon="keyboard" title="切换锁定" control={<HotkeyRecorder pretty="Ctrl+Shift+L" onRecord={(a) => note("hotkey", a)} />} />
        <Row
          icon="chip"
          title={
            <span className="flex items-center gap-1.5">
              模型 <Badge tone="ok">内置</Badge> <Badge tone="warn">未安装</Badge> <Badge tone="danger">文件不完整</Badge> <Badge>资源尚未发布</Badge>
            </span>
          }
          description="约 58 MB"
          control={<ProgressBar value={42.5} />}
        />
        <Row icon="info" title="版本" control={<ValueText>0.2.10</ValueText>} />
        <Row icon="external" title="官网" onClick={() => note("row")} control={<span>›</span>} />
        <Row icon="alert" title="不可用的行" unavailableReason="macOS 上强制开启。" onClick={() => note("row-disabled")} />
      </Section>
      <div className="flex gap-2">
        {(["primary", "secondary", "danger", "ghost", "cta"] as const).map((v) => (
          <Button key={v} variant={v} size="sm" icon="download" onClick={() => note("button", v)}>
            {v}
          </Button>
        ))}
        <Button pending>pending</Button>
      </div>
    </PageFrame>
  );
}

createRoot(document.getElementById("root")!).render(<Gallery />);

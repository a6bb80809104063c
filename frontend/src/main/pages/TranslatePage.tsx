import { useEffect, useState } from "react";
import {
  configDefaults,
  MAX_UTTERANCE_MAX_MS,
  MAX_UTTERANCE_MIN_MS,
  TRAILING_SILENCE_MAX_MS,
  type ConfigDefaults,
  type EndpointConfig,
} from "../../shared";
import { useStore } from "../store";
import { Banner, Button, PageFrame, Row, Section, Select, Slider } from "../ui";
import {
  DIRECTION_OPTIONS,
  directionOf,
  directionValue,
  engineOptions,
  msText,
  secondsText,
} from "./translate/options";

// The lower bound of the trailing silence; the other bounds are shared.
const TRAILING_SILENCE_MIN_MS = 200;

export function TranslatePage() {
  const s = useStore();
  const locked = s.status === "capturing";
  const [defaults, setDefaults] = useState<ConfigDefaults | null>(null);
  const [working, setWorking] = useState<EndpointConfig>(s.endpoint);

  useEffect(() => setWorking(s.endpoint), [s.endpoint]);

  useEffect(() => {
    let gone = false;
    configDefaults().then(
      (d) => !gone && setDefaults(d),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);

  const commit = (patch: Partial<EndpointConfig>) => {
    const next = { ...working, ...patch };
    setWorking(next);
    void s.setEndpoint(next);
  };

  return (
    <PageFrame title="翻译">
      {locked && <Banner tone="info">断句参数仅下次开始转写时生效。</Banner>}
      <Section title="引擎">
        <Row
          icon="translate"
          title="翻译引擎"
          description="本地离线运行，音频与文本不出本机。"
          control={
            <Select
              label="翻译引擎"
              value={s.translateEngine}
              options={engineOptions(s.translateEngine)}
              disabled={locked}
              onChange={(v) => void s.setTranslateEngine(v)}
            />
          }
        />
        <Row
          icon="external"
          title="翻译方向"
          description="支持简体/繁体；方向选错时译文会错乱，且不会报错。"
          control={
            <Select
              label="翻译方向"
              value={directionValue(s.sourceLang, s.zhScript)}
              options={DIRECTION_OPTIONS}
              disabled={locked || s.translateEngine === "off"}
              onChange={(v) => {
                const d = directionOf(v);
                if (d) void s.setDirection(d.sourceLang, d.zhScript);
              }}
            />
          }
        />
      </Section>
      <Section title="断句" footer="段落越长，译文出现越晚。">
        <Row
          icon="waveform"
          title="说完多久算一句"
          description="调小可让译文更早出现，但句子更碎。"
          control={
            <div className="w-64">
              <Slider
                label="尾部静音"
                value={working.trailingSilenceMs}
                min={TRAILING_SILENCE_MIN_MS}
                max={TRAILING_SILENCE_MAX_MS}
                step={50}
                format={msText}
                defaultValue={defaults?.endpoint.trailingSilenceMs}
                disabled={locked}
                onChange={(v) => setWorking((w) => ({ ...w, trailingSilenceMs: v }))}
                onCommit={(v) => commit({ trailingSilenceMs: v })}
              />
            </div>
          }
        />
        <Row
          icon="alert"
          title="最长一句"
          description="超过此长度强制断句；设得比上一项短会使上一项失效。"
          control={
            <div className="w-64">
              <Slider
                label="最长句"
                value={working.maxUtteranceMs}
                min={MAX_UTTERANCE_MIN_MS}
                max={MAX_UTTERANCE_MAX_MS}
                step={500}
                format={secondsText}
                defaultValue={defaults?.endpoint.maxUtteranceMs}
                disabled={locked}
                onChange={(v) => setWorking((w) => ({ ...w, maxUtteranceMs: v }))}
                onCommit={(v) => commit({ maxUtteranceMs: v })}
              />
            </div>
          }
        />
        <Row
          icon="chip"
          title="预设"
          control={
            <div className="flex gap-2">
              <Button
                size="sm"
                disabled={locked || !defaults}
                onClick={() => defaults && void s.setEndpoint(defaults.endpointProfiles.interpretation)}
              >
                同传
              </Button>
              <Button
                size="sm"
                disabled={locked || !defaults}
                onClick={() => defaults && void s.setEndpoint(defaults.endpointProfiles.dictation)}
              >
                听写
              </Button>
            </div>
          }
        />
      </Section>
    </PageFrame>
  );
}

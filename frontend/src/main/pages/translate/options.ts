// The choices of the translation page.
import type { SelectOption } from "../../ui";
import type { SourceLang, TranslateEngine, ZhScript } from "../../../shared";

const ENGINES: readonly SelectOption<TranslateEngine>[] = [
  { value: "local-nmt", label: "本地离线（opus-mt）" },
  { value: "off", label: "关闭（只看原文）" },
  { value: "remote-api", label: "在线 API", unavailableReason: "未接入" },
  { value: "mock", label: "开发用假引擎" },
];

/** The engine options; the development engine only while it is the saved one. */
export function engineOptions(current: TranslateEngine): SelectOption<TranslateEngine>[] {
  return ENGINES.filter((o) => o.value !== "mock" || current === "mock");
}

export interface Direction {
  sourceLang: SourceLang;
  zhScript: ZhScript;
  label: string;
}

export const DIRECTIONS: readonly Direction[] = [
  { sourceLang: "en", zhScript: "simplified", label: "英语 → 简体中文" },
  { sourceLang: "zh", zhScript: "simplified", label: "简体中文 → 英语" },
  { sourceLang: "en", zhScript: "traditional", label: "英语 → 繁体中文" },
  { sourceLang: "zh", zhScript: "traditional", label: "繁体中文 → 英语" },
];

export const directionValue = (lang: string, script: string) => `${lang}:${script}`;

export const DIRECTION_OPTIONS: readonly SelectOption[] = DIRECTIONS.map((d) => ({
  value: directionValue(d.sourceLang, d.zhScript),
  label: d.label,
}));

export function directionOf(value: string): Direction | undefined {
  return DIRECTIONS.find((d) => directionValue(d.sourceLang, d.zhScript) === value);
}

export const msText = (ms: number) => `${ms} ms`;
export const secondsText = (ms: number) => `${(ms / 1000).toFixed(1)} s`;

// Model rows as the native model list answers them, for tests.
import type { ModelStatus } from "../shared";

export function model(extra: Partial<ModelStatus> = {}): ModelStatus {
  return {
    id: "asr-big",
    kind: "asr",
    tier: "big",
    title: "高精度识别",
    description: "",
    bundled: false,
    downloadable: true,
    installed: false,
    complete: false,
    selected: false,
    path: null,
    via: null,
    installedBytes: 0,
    downloadBytes: 0,
    licenses: [],
    sourceUrl: null,
    missing: [],
    ...extra,
  };
}

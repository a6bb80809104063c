import { useState } from "react";
import { useTranscriptStream } from "../../shared";
import { useStore, type ExportedTranscript } from "../store";
import { Banner, Button, PageFrame } from "../ui";
import { SegmentList } from "./transcribe/SegmentList";

export function TranscribePage() {
  const { status, clearAll, exportTranscript } = useStore();
  const { segments, clear } = useTranscriptStream();
  const capturing = status === "capturing";
  const exportable = segments.some((s) => s.state !== "partial");
  const [unrevealed, setUnrevealed] = useState<ExportedTranscript | null>(null);

  const onClear = async () => {
    if (await clearAll()) clear();
  };

  const onExport = async () => {
    const written = await exportTranscript();
    // Only an export that the file manager could not show stays in a banner.
    if (written) setUnrevealed(written.revealError === null ? null : written);
  };

  return (
    <PageFrame title="转写">
      {unrevealed && (
        <Banner tone="info" title="已导出">
          <p className="font-mono break-all">{unrevealed.path}</p>
          <p>{unrevealed.revealError}</p>
          <button type="button" className="mt-1 underline" onClick={() => setUnrevealed(null)}>
            知道了
          </button>
        </Banner>
      )}
      <div className="flex items-center gap-2">
        <Button size="sm" onClick={() => void onClear()} disabled={capturing || segments.length === 0}>
          清空
        </Button>
        <Button size="sm" icon="download" onClick={() => void onExport()} disabled={!exportable}>
          导出
        </Button>
        <span className="ml-auto font-mono text-[0.7rem] text-ink-2">{segments.length} 段</span>
      </div>
      <div
        data-transcript-panel=""
        className="max-h-[62vh] overflow-y-auto rounded-panel border border-border-subtle bg-surface-0 p-4"
      >
        {segments.length === 0 ? (
          <p className="text-center text-sm text-ink-2">
            {capturing ? "识别中…" : "点击左上角「开始转写」。"}
          </p>
        ) : (
          <SegmentList segments={segments} />
        )}
      </div>
      {!capturing && segments.length > 0 && (
        <p className="text-[0.7rem] text-ink-2">停止转写后内容保留，直至清空或退出应用。</p>
      )}
    </PageFrame>
  );
}

import type { ModelProgress, ModelStatus } from "../../../shared";
import { Badge, Button, Icon, ProgressBar, Row } from "../../ui";
import { modelDescription, progressText, removable, statusBadge } from "./modelText";

export interface ModelRowProps {
  model: ModelStatus;
  job: ModelProgress | null;
  capturing: boolean;
  busy: boolean;
  confirmRemove: boolean;
  onDownload: () => void;
  onCancel: () => void;
  onSelect: () => void;
  onRemove: () => void;
  onCancelRemove: () => void;
}

export function ModelRow(p: ModelRowProps) {
  const m = p.model;
  const badge = statusBadge(m);
  const ownJob = p.job && p.job.modelId === m.id ? p.job : null;

  const title = (
    <span className="flex flex-wrap items-center gap-1.5">
      <span>{m.title}</span>
      {m.selected && (
        <span role="img" aria-label="使用中" title="使用中" className="text-accent">
          <Icon name="check" size={15} strokeWidth={2.25} />
        </span>
      )}
      {m.bundled && <Badge tone="muted">内置</Badge>}
      {!m.selected && <Badge tone={badge.tone}>{badge.text}</Badge>}
    </span>
  );

  let control;
  if (ownJob) {
    control = (
      <div className="flex items-center gap-2">
        <div className="flex flex-col gap-1">
          <ProgressBar value={ownJob.percent} label={`${m.title} 下载进度`} />
          <span className="font-mono text-[0.65rem] text-ink-2">
            {progressText(ownJob.phase, ownJob.percent)}
          </span>
        </div>
        <Button size="sm" variant="ghost" onClick={p.onCancel}>
          取消
        </Button>
      </div>
    );
  } else {
    // The selected model needs no button: it is already in use.
    let main = null;
    if (m.selected) {
      main = null;
    } else if (m.installed && m.complete) {
      main = (
        <Button size="sm" disabled={p.busy} onClick={p.onSelect}>
          使用
        </Button>
      );
    } else if (m.downloadable) {
      main = (
        <Button
          size="sm"
          variant="primary"
          icon="download"
          disabled={p.busy || p.job !== null}
          onClick={p.onDownload}
        >
          {m.installed ? "重新下载" : "下载"}
        </Button>
      );
    }
    let remove = null;
    if (removable(m, p.capturing, p.job !== null)) {
      remove = p.confirmRemove ? (
        <>
          <Button size="sm" variant="danger" disabled={p.busy} onClick={p.onRemove}>
            确认删除
          </Button>
          <Button size="sm" variant="ghost" onClick={p.onCancelRemove}>
            取消
          </Button>
        </>
      ) : (
        <Button size="sm" variant="ghost" disabled={p.busy} onClick={p.onRemove}>
          删除
        </Button>
      );
    }
    control =
      main || remove ? (
        <div className="flex items-center gap-2">
          {main}
          {remove}
        </div>
      ) : null;
  }

  return (
    <Row
      icon={m.kind === "asr" ? "waveform" : "translate"}
      title={title}
      description={modelDescription(m)}
      control={control}
    />
  );
}

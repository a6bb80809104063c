import { useState } from "react";
import {
  errorMessage,
  modelCancel,
  modelDownload,
  modelOpenDir,
  modelRemove,
  modelSelect,
  type ModelProgress,
} from "../../shared";
import { useStore } from "../store";
import { Banner, Button, PageFrame, Section } from "../ui";
import { ModelRow } from "./models/ModelRow";
import { BundledMissing } from "./models/BundledMissing";
import { useModels } from "./models/useModels";

export function ModelsPage() {
  const { status, setError } = useStore();
  const capturing = status === "capturing";
  const { list, error: listError, job, failed, reload: read, retry, replace: setList } = useModels(true);
  // A failed job shows until it is dismissed or the next download starts.
  const [dismissed, setDismissed] = useState<ModelProgress | null>(null);
  const failure = failed !== dismissed ? failed : null;
  const [busy, setBusy] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<string | null>(null);

  const download = async (modelId: string) => {
    setDismissed(failed);
    setBusy(modelId);
    try {
      await modelDownload(modelId);
      await read();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };

  const select = async (modelId: string) => {
    setBusy(modelId);
    try {
      const answer = await modelSelect(modelId);
      setList(answer);
      setConfirm(null);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };

  const remove = async (modelId: string) => {
    if (confirm !== modelId) {
      setConfirm(modelId);
      return;
    }
    setBusy(modelId);
    setConfirm(null);
    try {
      setList(await modelRemove(modelId));
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(null);
    }
  };

  const cancel = (jobId: string) => void modelCancel(jobId).catch((e: unknown) => setError(errorMessage(e)));

  if (!list) {
    return (
      <PageFrame title="模型">
        {listError !== null ? (
          <Banner tone="error" title="读取模型列表失败">
            <p className="font-mono">{listError}</p>
            <Button size="sm" className="mt-2" onClick={retry}>
              重试
            </Button>
          </Banner>
        ) : (
          <p className="text-sm text-ink-2">读取中…</p>
        )}
      </PageFrame>
    );
  }

  const all = [...list.asr, ...list.mt];
  const missing = all.find((m) => m.selected && !m.complete);
  const failedTitle = failure ? (all.find((m) => m.id === failure.modelId)?.title ?? failure.modelId) : "";
  const rows = (models: typeof all) =>
    models.map((m) => (
      <ModelRow
        key={m.id}
        model={m}
        job={job}
        capturing={capturing}
        busy={busy === m.id}
        confirmRemove={confirm === m.id}
        onDownload={() => void download(m.id)}
        onCancel={() => job && cancel(job.jobId)}
        onSelect={() => void select(m.id)}
        onRemove={() => void remove(m.id)}
        onCancelRemove={() => setConfirm(null)}
      />
    ));

  return (
    <PageFrame title="模型">
      {listError !== null && (
        <Banner tone="error" title="刷新模型列表失败">
          <p className="font-mono">{listError}</p>
          <Button size="sm" className="mt-2" onClick={retry}>
            重试
          </Button>
        </Banner>
      )}
      {missing && (
        <Banner tone="error" title={`当前使用的「${missing.title}」文件缺失`}>
          {missing.bundled ? (
            <BundledMissing model={missing} userRoot={typeof list.userRoot === "string" ? list.userRoot : null} />
          ) : (
            "请重新下载该模型，或切换到其他已安装的模型。"
          )}
        </Banner>
      )}
      {capturing && (
        <Banner tone="info" title="正在转写">
          模型切换将在下次开始转写时生效；停止转写后才能删除模型。
        </Banner>
      )}
      {failure && (
        <Banner tone="error" title={`${failedTitle} 下载失败`}>
          {failure.error ?? "下载失败"}
          <button type="button" className="ml-2 underline" onClick={() => setDismissed(failed)}>
            知道了
          </button>
        </Banner>
      )}
      <Section title="语音识别">{rows(list.asr)}</Section>
      <Section title="机器翻译">{rows(list.mt)}</Section>
      <p className="text-[0.7rem] text-ink-2">
        {typeof list.userRoot === "string" ? (
          <>
            可选模型下载需联网。
            <button
              type="button"
              className="ml-1 underline"
              onClick={() => void modelOpenDir().catch((e: unknown) => setError(errorMessage(e)))}
            >
              打开模型目录
            </button>
          </>
        ) : (
          "无法解析模型存储目录，可选模型暂不可用。"
        )}
      </p>
    </PageFrame>
  );
}

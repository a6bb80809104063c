import { useState } from "react";
import { errorMessage, openRepo, openSponsor, openUrl } from "../../shared";
import { downloadPercent } from "../lib/format";
import { useStore } from "../store";
import { Button, PageFrame, ProgressBar, Row, Section, ValueText } from "../ui";
import {
  HOME_PAGE_URL,
  SPONSOR_BADGE_URL,
  SPONSOR_DESCRIPTION,
  SPONSOR_SERVICE,
} from "./about/projectSettings";
import { Chevron } from "./about/Chevron";
import { showNotes, updateControl, updateStatusText } from "./about/updateStatus";
import { useModels } from "./models/useModels";

export function AboutPage() {
  const s = useStore();
  const capturing = s.status === "capturing";
  const { list: models, error: modelsError } = useModels();
  const [expanded, setExpanded] = useState(false);

  const open = (pending: () => Promise<unknown>) =>
    void pending().catch((e: unknown) => s.setError(errorMessage(e)));

  const view = {
    phase: s.updatePhase,
    info: s.updateInfo,
    progress: s.updateProgress,
    error: s.updateError,
    installedVersion: s.installedVersion,
    capturing,
  };
  const percent = downloadPercent(s.updateProgress);
  const control = updateControl(view);

  let updateCtl;
  if (control === "progress") {
    updateCtl = (
      <div className="flex items-center gap-2">
        <ProgressBar value={percent} label="更新下载进度" />
        <ValueText>{percent === null ? "下载中" : `${percent}%`}</ValueText>
      </div>
    );
  } else if (control === "restart") {
    updateCtl = (
      <Button size="sm" variant="primary" icon="refresh" disabled={capturing} onClick={() => void s.restartApp()}>
        重启
      </Button>
    );
  } else if (control === "install") {
    updateCtl = (
      <Button
        size="sm"
        variant="primary"
        icon="download"
        disabled={capturing || s.updatePhase === "checking"}
        onClick={() => void s.installUpdate()}
      >
        下载并安装
      </Button>
    );
  } else {
    updateCtl = (
      <Button
        size="sm"
        icon="refresh"
        disabled={s.info === null}
        pending={s.updatePhase === "checking"}
        onClick={() => void s.checkUpdate()}
      >
        检查
      </Button>
    );
  }

  const licenceRows = models
    ? [...models.asr, ...models.mt].flatMap((m) =>
        m.licenses.map((l) => {
          let description = `${m.title} · ${l.license}`;
          if (l.requiresAttribution) description += " · 需署名";
          if (l.attribution) description += ` · ${l.attribution}`;
          const url = l.licenseUrl;
          return (
            <Row
              key={`${m.id}/${l.component}`}
              icon={m.kind === "asr" ? "waveform" : "translate"}
              title={l.component}
              description={description}
              control={
                url ? (
                  <Button size="sm" variant="ghost" icon="external" onClick={() => open(() => openUrl(url))}>
                    许可
                  </Button>
                ) : undefined
              }
            />
          );
        }),
      )
    : [
        <Row
          key="status"
          title={modelsError !== null ? "模型许可读取失败，请到「模型」页重试" : "读取中…"}
        />,
      ];

  return (
    <PageFrame title="关于">
      <Section title="应用程序">
        <Row icon="info" title="版本" control={<ValueText>{s.info?.version ?? "—"}</ValueText>} />
        <Row
          icon="download"
          title="检查更新"
          description={
            <>
              <span>{updateStatusText(view)}</span>
              {showNotes(view) && (
                <span className="mt-1 line-clamp-3 block whitespace-pre-line">{s.updateInfo?.notes}</span>
              )}
            </>
          }
          control={updateCtl}
        />
        <Row
          icon="chip"
          title="平台"
          control={<ValueText>{`${s.info?.platform ?? "—"} · ${s.info?.arch ?? "—"}`}</ValueText>}
        />
        <Row icon="external" title="官网" control={<Chevron />} onClick={() => open(() => openUrl(HOME_PAGE_URL))} />
      </Section>
      <Section title="支持开发">
        <Row
          icon="heart"
          title="赞助"
          description={SPONSOR_DESCRIPTION}
          control={<img src={SPONSOR_BADGE_URL} alt={SPONSOR_SERVICE} className="h-7 w-auto" />}
          onClick={() => open(openSponsor)}
        />
      </Section>
      <Section title="开源许可">
        <Row
          icon="repository"
          title={
            <span className="flex items-center gap-2">
              LICENSE <ValueText>MIT</ValueText>
            </span>
          }
          control={<Chevron />}
          onClick={() => open(openRepo)}
        />
      </Section>
      <Section
        title="模型与许可"
        footer={
          expanded
            ? "本项目把 OPUS-MT 权重转换为 CTranslate2 int8，并把 SentencePiece 词表转换为 tokenizer JSON；未更改训练数据。"
            : undefined
        }
      >
        <Row icon="shield" title="模型许可" control={<Chevron turned={expanded} />} onClick={() => setExpanded((e) => !e)} />
        {expanded && licenceRows}
      </Section>
    </PageFrame>
  );
}

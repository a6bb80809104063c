import { useEffect, useState } from "react";
import {
  autostartGet,
  autostartSet,
  errorMessage,
  logsExport,
  revealPath,
  type Theme,
} from "../../shared";
import { trackIfEnabled, useStore } from "../store";
import { Banner, Button, PageFrame, Row, Section, Select, Switch, type SelectOption } from "../ui";

const THEMES: readonly SelectOption<Theme>[] = [
  { value: "system", label: "跟随系统" },
  { value: "light", label: "浅色" },
  { value: "dark", label: "深色" },
];

export function GeneralPage() {
  const s = useStore();
  // null while launch at login is unknown (not yet read, or the read failed).
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [confirmReset, setConfirmReset] = useState(false);
  const [busy, setBusy] = useState(false);
  const [info, setInfo] = useState<string | null>(null);
  const [infoNote, setInfoNote] = useState<string | null>(null);

  useEffect(() => {
    let gone = false;
    autostartGet().then(
      (a) => !gone && setAutostart(a.enabled),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);

  const changeAutostart = async (on: boolean) => {
    try {
      const { enabled } = await autostartSet(on);
      setAutostart(enabled);
      trackIfEnabled("setting_changed", { key: "autostart", value: enabled ? "on" : "off" });
    } catch (e) {
      s.setError(errorMessage(e));
    }
  };

  const exportLogs = async () => {
    setBusy(true);
    setInfo(null);
    setInfoNote(null);
    try {
      const { path } = await logsExport();
      // The logs are out whether or not a file manager can show them.
      const opened = await revealPath(path).then(
        () => null,
        (e: unknown) => errorMessage(e),
      );
      setInfo(`日志已导出到 ${path}`);
      setInfoNote(opened);
    } catch (e) {
      s.setError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  const reset = async () => {
    setBusy(true);
    setInfo(null);
    setInfoNote(null);
    try {
      await s.resetPrefs();
      setInfo("已恢复默认设置。部分改动需重启应用生效。");
    } catch (e) {
      s.setError(errorMessage(e));
    } finally {
      setBusy(false);
      setConfirmReset(false);
    }
  };

  return (
    <PageFrame title="通用">
      {info !== null && (
        <Banner tone="info">
          <p>{info}</p>
          {infoNote !== null && <p>{infoNote}</p>}
        </Banner>
      )}
      <Section title="外观">
        <Row
          icon="settings"
          title="主题"
          description="悬浮窗始终为深色。"
          control={
            <Select label="主题" value={s.theme} options={THEMES} onChange={(t) => void s.changeTheme(t)} />
          }
        />
      </Section>
      <Section title="启动">
        <Row
          icon="play"
          title="登录时启动"
          description="关闭主窗口后应用继续驻留托盘。"
          control={
            <Switch
              label="登录时启动"
              checked={autostart === true}
              disabled={autostart === null}
              onChange={(on) => void changeAutostart(on)}
            />
          }
        />
      </Section>
      <Section title="隐私" footer="统计仅包含事件名与少量枚举属性，不含转写文本、设备名称或文件路径。">
        <Row
          icon="shield"
          title="匿名使用统计"
          description="通过 Aptabase 发送功能使用情况，帮助改进 Quillmere。"
          control={
            <Switch
              label="匿名使用统计"
              checked={s.analyticsEnabled}
              disabled={!s.prefsReady}
              onChange={(on) => void s.setAnalyticsEnabled(on)}
            />
          }
        />
      </Section>
      <Section title="诊断">
        <Row
          icon="folder"
          title="导出日志"
          description="复制到桌面并以日期命名，随后自动打开。"
          control={
            <Button size="sm" icon="external" disabled={busy} onClick={() => void exportLogs()}>
              导出
            </Button>
          }
        />
        <Row
          icon="folder"
          title="打开日志文件夹"
          description="直接定位到原始日志目录。"
          onClick={() => void revealPath().catch((e: unknown) => s.setError(errorMessage(e)))}
        />
      </Section>
      <Section title="设置管理">
        <Row
          icon="reset"
          title="重置所有设置"
          description="清除全部设置，不可撤销。下次启动会重新显示欢迎页。"
          control={
            confirmReset ? (
              <div className="flex gap-1.5">
                <Button size="sm" variant="danger" disabled={busy} onClick={() => void reset()}>
                  确认重置
                </Button>
                <Button size="sm" onClick={() => setConfirmReset(false)}>
                  取消
                </Button>
              </div>
            ) : (
              <Button size="sm" variant="danger" onClick={() => setConfirmReset(true)}>
                重置
              </Button>
            )
          }
        />
      </Section>
    </PageFrame>
  );
}

import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import type { UpdateCheck } from "../../shared";
import type { FakeBridge } from "../../test/fakeBridge";
import { model } from "../../test/modelFixtures";
import { flush, renderPage } from "../../test/renderPage";
import { AboutPage } from "./AboutPage";
import { HOME_PAGE_URL } from "./about/projectSettings";

const found: UpdateCheck = { currentVersion: "0.2.10", available: true, version: "0.3.0", notes: "一\n二\n三\n四" };

const licence = (component: string, extra = {}) => ({
  component,
  license: "Apache-2.0",
  licenseUrl: null as string | null,
  requiresAttribution: false,
  attribution: null as string | null,
  ...extra,
});

const models = {
  asr: [
    model({
      id: "asr-base",
      title: "小模型",
      licenses: [licence("sherpa-onnx", { licenseUrl: "https://www.apache.org/licenses/LICENSE-2.0" })],
    }),
  ],
  mt: [
    model({
      id: "mt-base",
      kind: "mt",
      title: "翻译",
      licenses: [licence("opus-mt", { license: "CC-BY-4.0", requiresAttribution: true, attribution: "Helsinki-NLP" })],
    }),
  ],
  job: null,
  userRoot: null,
};

const open = (setup: (f: FakeBridge) => void = () => {}) =>
  renderPage(<AboutPage />, (f) => {
    f.on("models_list", models);
    setup(f);
  });

const rowOf = (title: string) => screen.getByText(title).closest("div.flex.items-start, button") as HTMLElement;

describe("about page", () => {
  test("version and platform read from app_info; the automatic check answered 'latest'", async () => {
    await open();
    expect(screen.getByText("0.2.10")).toBeTruthy();
    expect(screen.getByText("linux · x86_64")).toBeTruthy();
    expect(screen.getByText("已是最新版本（v0.2.10）")).toBeTruthy();
  });

  test("before app_info, dashes and a disabled check; a failed app_info runs no automatic check", async () => {
    const { fake } = await open((f) => f.fail("app_info", "读取失败"));
    expect(screen.getByText("— · —")).toBeTruthy();
    expect(within(rowOf("版本")).getByText("—")).toBeTruthy();
    expect(screen.getByRole("button", { name: "检查" })).toHaveProperty("disabled", true);
    expect(fake.commands()).not.toContain("update_check");
  });

  test("an available update: notes, install with progress, then restart", async () => {
    const { fake } = await open((f) => f.on("update_check", found).hold("update_install").on("update_restart", null));
    expect(screen.getByText("发现新版本 v0.3.0")).toBeTruthy();
    expect(screen.getByText(/一\s*二\s*三\s*四/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "下载并安装" }));
    await flush();
    expect(screen.getByText("下载中")).toBeTruthy();
    expect(screen.getByText("正在下载并安装 v0.3.0…")).toBeTruthy();
    expect(screen.queryByText(/一\s*二/)).toBeNull();
    act(() => fake.emit("update://progress", { downloaded: 512, total: 1024 }));
    expect(screen.getByText("50%")).toBeTruthy();
    expect(screen.getByText("正在下载并安装 v0.3.0（50%）…")).toBeTruthy();
    expect(screen.getByRole("progressbar", { name: "更新下载进度" }).getAttribute("aria-valuenow")).toBe("50");
    await act(async () => fake.settle("update_install", { version: "0.3.0" }));
    await flush();
    expect(screen.getByText("已安装 v0.3.0，重启应用后生效")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "重启" }));
    await flush();
    expect(fake.commands()).toContain("update_restart");
  });

  test("ready while capturing asks to stop first and disables restart until the session stops", async () => {
    const { fake } = await open((f) => f.on("update_check", found).on("update_install", { version: "0.3.0" }));
    fireEvent.click(screen.getByRole("button", { name: "下载并安装" }));
    await flush();
    act(() => fake.emit("transcript://state", "capturing"));
    expect(screen.getByText("已安装 v0.3.0，请先停止转写再重启")).toBeTruthy();
    expect(screen.getByRole("button", { name: "重启" })).toHaveProperty("disabled", true);
    act(() => fake.emit("transcript://state", "ready"));
    expect(screen.getByText("已安装 v0.3.0，重启应用后生效")).toBeTruthy();
    expect(screen.getByRole("button", { name: "重启" })).toHaveProperty("disabled", false);
  });

  test("a failed install reads 更新失败 and offers the install again", async () => {
    await open((f) => f.on("update_check", found).fail("update_install", "签名校验失败"));
    fireEvent.click(screen.getByRole("button", { name: "下载并安装" }));
    await flush();
    expect(screen.getByText("更新失败：签名校验失败")).toBeTruthy();
    expect(screen.getByRole("button", { name: "下载并安装" })).toBeTruthy();
  });

  test("a failed manual check offers the check again", async () => {
    const { fake } = await open();
    fake.fail("update_check", "无法连接更新服务器");
    fireEvent.click(screen.getByRole("button", { name: "检查" }));
    await flush();
    expect(screen.getByText("更新失败：无法连接更新服务器")).toBeTruthy();
    expect(screen.getByRole("button", { name: "检查" })).toHaveProperty("disabled", false);
  });

  test("links: home page, sponsor with a bundled badge, repository; failures go to the error banner", async () => {
    const { fake, store } = await open((f) => f.on("open_url", null).on("open_sponsor", null).fail("open_repo", "无法打开浏览器"));
    fireEvent.click(screen.getByRole("button", { name: /官网/ }));
    fireEvent.click(screen.getByRole("button", { name: /赞助/ }));
    fireEvent.click(screen.getByRole("button", { name: /LICENSE/ }));
    await flush();
    expect(fake.argsOf("open_url")).toEqual([{ url: HOME_PAGE_URL }]);
    expect(fake.commands()).toContain("open_sponsor");
    expect(store.current.error).toBe("无法打开浏览器");
    const badge = screen.getByRole("img", { name: "GitHub Sponsors" }) as HTMLImageElement;
    expect(badge.getAttribute("src")).not.toMatch(/^https?:/);
  });

  test("model licences expand with their rows and footer, and collapse again", async () => {
    const { fake } = await open((f) => f.on("open_url", null));
    expect(screen.queryByText("sherpa-onnx")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /模型许可/ }));
    expect(screen.getByText("小模型 · Apache-2.0")).toBeTruthy();
    expect(screen.getByText("翻译 · CC-BY-4.0 · 需署名 · Helsinki-NLP")).toBeTruthy();
    expect(screen.getByText(/本项目把 OPUS-MT 权重转换为 CTranslate2 int8/)).toBeTruthy();
    expect(within(rowOf("opus-mt")).queryByRole("button", { name: "许可" })).toBeNull();
    fireEvent.click(within(rowOf("sherpa-onnx")).getByRole("button", { name: "许可" }));
    await flush();
    expect(fake.argsOf("open_url")).toEqual([{ url: "https://www.apache.org/licenses/LICENSE-2.0" }]);
    fireEvent.click(screen.getByRole("button", { name: /模型许可/ }));
    expect(screen.queryByText("sherpa-onnx")).toBeNull();
    expect(screen.queryByText(/本项目把 OPUS-MT/)).toBeNull();
  });

  test("a failed model list reads so in place of the licence rows", async () => {
    await open((f) => f.fail("models_list", "读取模型列表超时，请重试"));
    fireEvent.click(screen.getByRole("button", { name: /模型许可/ }));
    expect(screen.getByText("模型许可读取失败，请到「模型」页重试")).toBeTruthy();
  });
});

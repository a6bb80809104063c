import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { ColorInput } from "./ColorInput";
import { HotkeyRecorder } from "./HotkeyRecorder";
import { ProgressBar } from "./ProgressBar";
import { RadioCard } from "./RadioCard";
import { RadioGroup } from "./RadioGroup";
import { Row } from "./Row";
import { Select } from "./Select";
import { Slider } from "./Slider";
import { Switch } from "./Switch";
import { cx } from "./cx";

afterEach(() => vi.useRealTimers());

test("cx joins non-empty texts only", () => {
  expect(cx("a", false, null, undefined, "", "b", 0, "c")).toBe("a b c");
});

describe("Slider", () => {
  function Owned(props: { onCommit: (v: number) => void; onChange?: (v: number) => void; defaultValue?: number }) {
    const [v, setV] = useState(22);
    return (
      <Slider
        label="字号"
        value={v}
        min={10}
        max={48}
        format={(n) => `${n} px`}
        onChange={(n) => {
          setV(n);
          props.onChange?.(n);
        }}
        onCommit={props.onCommit}
        defaultValue={props.defaultValue}
      />
    );
  }

  test("dragging calls onChange per step and commits once on release", () => {
    const onCommit = vi.fn();
    const onChange = vi.fn();
    render(<Owned onCommit={onCommit} onChange={onChange} />);
    const input = screen.getByRole("slider", { name: "字号" });
    for (const v of [23, 26, 30]) fireEvent.change(input, { target: { value: String(v) } });
    expect(onChange.mock.calls.map((c) => c[0])).toEqual([23, 26, 30]);
    expect(onCommit).not.toHaveBeenCalled();
    expect(screen.getByText("30 px")).toBeTruthy();
    fireEvent.pointerUp(input);
    expect(onCommit.mock.calls).toEqual([[30]]);
  });

  test("arrow keys commit once per key release", async () => {
    const onCommit = vi.fn();
    render(<Owned onCommit={onCommit} />);
    const input = screen.getByRole("slider", { name: "字号" });
    input.focus();
    fireEvent.keyDown(input, { key: "ArrowRight" });
    fireEvent.change(input, { target: { value: "23" } });
    fireEvent.keyUp(input, { key: "ArrowRight" });
    expect(onCommit.mock.calls).toEqual([[23]]);
  });

  test("the reset button keeps its place at the default and sets+commits the default", async () => {
    const onCommit = vi.fn();
    render(<Owned onCommit={onCommit} defaultValue={22} />);
    const reset = screen.getByRole("button", { name: "字号 恢复默认", hidden: true });
    expect(reset.className).toContain("invisible");
    expect((reset as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByRole("slider"), { target: { value: "30" } });
    expect(reset.className).not.toContain("invisible");
    await userEvent.click(reset);
    expect(onCommit.mock.calls).toEqual([[22]]);
    expect(screen.getByText("22 px")).toBeTruthy();
  });
});

describe("ColorInput", () => {
  test("three quick picks commit only the last, 150 ms after it", () => {
    vi.useFakeTimers();
    const onCommit = vi.fn();
    render(<ColorInput value="#ffffff" onCommit={onCommit} />);
    const input = screen.getByLabelText("颜色");
    for (const c of ["#111111", "#222222", "#333333"]) {
      fireEvent.input(input, { target: { value: c } });
      act(() => void vi.advanceTimersByTime(100));
    }
    expect(onCommit).not.toHaveBeenCalled();
    act(() => void vi.advanceTimersByTime(50));
    expect(onCommit.mock.calls).toEqual([["#333333"]]);
  });

  test("going away with a pick pending commits it at once", () => {
    vi.useFakeTimers();
    const onCommit = vi.fn();
    const { unmount } = render(<ColorInput value="#ffffff" onCommit={onCommit} />);
    fireEvent.input(screen.getByLabelText("颜色"), { target: { value: "#abcdef" } });
    act(() => void vi.advanceTimersByTime(50));
    unmount();
    expect(onCommit.mock.calls).toEqual([["#abcdef"]]);
    act(() => void vi.advanceTimersByTime(500));
    expect(onCommit).toHaveBeenCalledTimes(1);
  });

  test("an outside value does not overwrite a pending pick, but is taken when idle", () => {
    vi.useFakeTimers();
    const onCommit = vi.fn();
    const { rerender } = render(<ColorInput value="#ffffff" onCommit={onCommit} />);
    fireEvent.input(screen.getByLabelText("颜色"), { target: { value: "#abcdef" } });
    rerender(<ColorInput value="#000000" onCommit={onCommit} />);
    expect(screen.getByText("#abcdef")).toBeTruthy();
    act(() => void vi.advanceTimersByTime(150));
    rerender(<ColorInput value="#123456" onCommit={onCommit} />);
    expect(screen.getByText("#123456")).toBeTruthy();
  });
});

describe("RadioCard", () => {
  test("click, Enter and Space select; disabled ignores all and leaves the tab order", async () => {
    const onA = vi.fn();
    const onB = vi.fn();
    render(
      <RadioGroup label="音源">
        <RadioCard title="系统声音" selected onSelect={onA} />
        <RadioCard title="麦克风" selected={false} onSelect={onB} disabled />
      </RadioGroup>,
    );
    const [a, b] = screen.getAllByRole("radio");
    expect(a.getAttribute("aria-checked")).toBe("true");
    expect(b.getAttribute("aria-disabled")).toBe("true");
    await userEvent.click(a);
    a.focus();
    await userEvent.keyboard("{Enter}");
    await userEvent.keyboard(" ");
    expect(onA).toHaveBeenCalledTimes(3);
    await userEvent.click(b);
    fireEvent.keyDown(b, { key: "Enter" });
    fireEvent.keyDown(b, { key: " " });
    expect(onB).not.toHaveBeenCalled();
    expect(a.tabIndex).toBe(0);
    expect(b.tabIndex).toBe(-1);
  });
});

test("Select: an unavailable option reads with full-width parentheses and cannot be chosen", () => {
  const onChange = vi.fn();
  render(
    <Select
      label="翻译引擎"
      value="local-nmt"
      onChange={onChange}
      options={[
        { value: "local-nmt", label: "本地离线（opus-mt）" },
        { value: "remote-api", label: "在线 API", unavailableReason: "未接入" },
      ]}
    />,
  );
  const opt = screen.getByRole("option", { name: "在线 API（未接入）" }) as HTMLOptionElement;
  expect(opt.disabled).toBe(true);
  fireEvent.change(screen.getByRole("combobox", { name: "翻译引擎" }), { target: { value: "local-nmt" } });
  expect(onChange).toHaveBeenCalledWith("local-nmt");
});

test("Switch reports the opposite state", async () => {
  const onChange = vi.fn();
  render(<Switch label="彩虹边框" checked onChange={onChange} />);
  const sw = screen.getByRole("switch", { name: "彩虹边框" });
  expect(sw.getAttribute("aria-checked")).toBe("true");
  await userEvent.click(sw);
  expect(onChange).toHaveBeenCalledWith(false);
});

describe("ProgressBar", () => {
  test.each([
    [130, "100"],
    [-5, "0"],
    [42.5, "43"],
    [null, null],
  ])("%s → aria-valuenow %s", (value, now) => {
    render(<ProgressBar value={value} />);
    const bar = screen.getByRole("progressbar", { name: "下载进度" });
    expect(bar.getAttribute("aria-valuenow")).toBe(now);
  });
});

test("Row with onClick and an unavailable reason is dimmed, explains itself and cannot be clicked", async () => {
  const onClick = vi.fn();
  render(<Row title="始终置顶" description="说明" onClick={onClick} unavailableReason="macOS 上强制开启。" />);
  const row = screen.getByRole("button");
  expect(row.className).toContain("opacity-50");
  expect(screen.getByText("macOS 上强制开启。").tagName).toBe("EM");
  await userEvent.click(row);
  expect(onClick).not.toHaveBeenCalled();
});

describe("HotkeyRecorder", () => {
  test("records a combination, swallowing the keys before any other handler", async () => {
    const onRecord = vi.fn();
    const other = vi.fn();
    window.addEventListener("keydown", other);
    render(<HotkeyRecorder pretty="Ctrl+Shift+L" onRecord={onRecord} />);
    await userEvent.click(screen.getByRole("button", { name: "修改" }));
    expect(screen.getByText("按下组合键…")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Shift", code: "ShiftLeft", shiftKey: true });
    fireEvent.keyDown(window, { key: "l", code: "KeyL" });
    expect(onRecord).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: "L", code: "KeyL", ctrlKey: true, shiftKey: true });
    expect(onRecord).toHaveBeenCalledWith("CmdOrControl+Shift+KeyL");
    expect(other).not.toHaveBeenCalled();
    expect(screen.getByText("Ctrl+Shift+L")).toBeTruthy();
    window.removeEventListener("keydown", other);
  });

  test("Escape and 取消 stop recording without recording", async () => {
    const onRecord = vi.fn();
    render(<HotkeyRecorder pretty="F8" onRecord={onRecord} />);
    await userEvent.click(screen.getByRole("button", { name: "修改" }));
    fireEvent.keyDown(window, { key: "Escape", code: "Escape" });
    expect(screen.getByText("F8")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "修改" }));
    await userEvent.click(screen.getByRole("button", { name: "取消" }));
    fireEvent.keyDown(window, { key: "F5", code: "F5" });
    expect(onRecord).not.toHaveBeenCalled();
  });
});

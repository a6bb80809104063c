// A stand-in for the shell's page bridge in unit tests: commands are answered
// by handlers the test registers (or left pending), events are emitted by the
// test, and every call is recorded in order.
import type { BridgeEvent, NativeBridge } from "../shared/bridge";
import type { CommandArgs, CommandName, CommandResult } from "../shared/commands";
import type { EventName, EventPayloads } from "../shared/events";

export interface RecordedCall {
  cmd: string;
  /** For `dispatch`: the command name. */
  name?: string;
  args: unknown;
}

type Handler = (args: never) => unknown;

interface Deferred {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

export class FakeBridge implements NativeBridge {
  calls: RecordedCall[] = [];
  /** Everything the page sent, in order: command names, and events as `listen <event>`. */
  sent: string[] = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<number, { event: string; handler: (e: BridgeEvent) => void }>();
  private nextId = 1;
  private held = new Map<string, Deferred[]>();
  /** Events whose subscription should fail. */
  failListen = new Set<string>();

  /** Answers a command: a value, or a function of the args (throw/reject to fail). */
  on<N extends CommandName>(
    name: N,
    answer: CommandResult<N> | ((args: CommandArgs<N>) => CommandResult<N> | Promise<CommandResult<N>>),
  ): this {
    this.handlers.set(
      name,
      (typeof answer === "function" ? answer : () => answer) as Handler,
    );
    return this;
  }

  /** Makes a command fail with `error` (a text or a PermissionError). */
  fail(name: CommandName, error: unknown): this {
    this.handlers.set(name, () => Promise.reject(error));
    return this;
  }

  /** Leaves a command unanswered until settle() is called. */
  hold(name: CommandName | string): this {
    this.handlers.set(
      name,
      () =>
        new Promise((resolve, reject) => {
          const list = this.held.get(name) ?? [];
          list.push({ resolve, reject });
          this.held.set(name, list);
        }),
    );
    return this;
  }

  /** Answers the oldest held call of `name`. */
  settle(name: string, value: unknown, ok = true): void {
    const d = this.held.get(name)?.shift();
    if (!d) throw new Error(`no held call of ${name}`);
    if (ok) d.resolve(value);
    else d.reject(value);
  }

  invoke(cmd: string, args: unknown = {}): Promise<unknown> {
    if (cmd === "dispatch") {
      const { name, args: inner } = args as { name: string; args: unknown };
      this.calls.push({ cmd, name, args: inner });
      this.sent.push(name);
      const h = this.handlers.get(name);
      if (!h) return Promise.reject(`未知命令：${name}`);
      try {
        return Promise.resolve(h(inner as never));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    this.calls.push({ cmd, args });
    this.sent.push(cmd);
    const h = this.handlers.get(cmd);
    return h ? Promise.resolve(h(args as never)) : Promise.resolve(null);
  }

  listen(event: string, handler: (e: BridgeEvent) => void): Promise<() => void> {
    this.sent.push(`listen ${event}`);
    if (this.failListen.has(event)) return Promise.reject("listen refused");
    const id = this.nextId++;
    this.listeners.set(id, { event, handler });
    return Promise.resolve(() => {
      this.listeners.delete(id);
    });
  }

  emit<E extends EventName>(event: E, payload: EventPayloads[E]): void {
    for (const l of [...this.listeners.values()]) {
      if (l.event === event) l.handler({ event, payload });
    }
  }

  listenerCount(event?: string): number {
    return [...this.listeners.values()].filter((l) => !event || l.event === event).length;
  }

  /** Names of the `dispatch` commands sent, in order. */
  commands(): string[] {
    return this.calls.filter((c) => c.cmd === "dispatch").map((c) => c.name!);
  }

  argsOf(name: string): unknown[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }
}

export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  Object.defineProperty(window, "__QM_IPC__", { value: fake, configurable: true, writable: true });
  return fake;
}

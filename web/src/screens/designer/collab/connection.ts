// The socket to the shared draft: opens it, says hello, hands every message
// to the draft's sync, keeps it alive, and opens it again after it drops —
// soon at first, then less often — resuming where this editor left off.
import type { ClientMessage, ServerMessage } from "./messages";
import type { DraftSync } from "./sync";

export type LinkState = "connecting" | "open" | "retrying";

const KEEP_ALIVE_MS = 30_000; // the room drops a client silent for 90 s
const FIRST_RETRY_MS = 500;
const LAST_RETRY_MS = 8_000;

export class CollabConnection {
  private socket: WebSocket | null = null;
  private retryMs = FIRST_RETRY_MS;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private keepAlive: ReturnType<typeof setInterval> | null = null;
  private stopped = false;

  constructor(
    private readonly url: () => string,
    private readonly sync: DraftSync,
    private readonly onState: (state: LinkState) => void,
  ) {}

  start(): void {
    this.stopped = false;
    this.open();
  }

  stop(): void {
    this.stopped = true;
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.close();
  }

  send(message: ClientMessage): boolean {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN) return false;
    this.socket.send(JSON.stringify(message));
    return true;
  }

  // Opens the socket again at once, for a user who does not want to wait.
  retryNow(): void {
    if (this.socket || this.stopped) return;
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.open();
  }

  private open(): void {
    this.onState("connecting");
    const socket = new WebSocket(this.url());
    this.socket = socket;
    socket.onopen = () => {
      socket.send(JSON.stringify(this.sync.hello()));
      this.keepAlive = setInterval(() => this.send({ type: "ping" }), KEEP_ALIVE_MS);
    };
    socket.onmessage = (event) => {
      let message: ServerMessage;
      try {
        message = JSON.parse(String(event.data)) as ServerMessage;
      } catch {
        return;
      }
      if (message.type === "welcome") {
        this.retryMs = FIRST_RETRY_MS;
        this.onState("open");
      }
      this.sync.receive(message);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.close();
      if (this.stopped) return;
      this.onState("retrying");
      this.retryTimer = setTimeout(() => {
        this.retryTimer = null;
        this.open();
      }, this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, LAST_RETRY_MS);
    };
  }

  private close(): void {
    if (this.keepAlive) clearInterval(this.keepAlive);
    this.keepAlive = null;
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onclose = null;
      socket.onmessage = null;
      socket.close();
      this.sync.disconnected();
    }
  }
}

"""Live event feed fan-out: CLIENTS readers of /api/ws/events?type=guest.updated
read everything, while one publisher posts RATE records a second for SECS
seconds through POST /api/ingest/bench/<id> (each one event of about
KELM_BENCH_PAD + 100 bytes). With STALLED=1
one more client subscribes and never reads (its receive buffer kept small).
Subscriptions are live once every reader has seen a probe event; probes are
not counted; the stalled client reads on once publishing ends. Prints:
published delivered expected slowest_reader seconds stalled_client_events

    fanout.py PORT TOKEN CLIENTS RATE SECS STALLED
"""
import base64
import http.client
import json
import os
import selectors
import socket
import sys
import threading
import time

port, token = int(sys.argv[1]), sys.argv[2]
clients, rate, secs, stalled = int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), sys.argv[6] == "1"
PATH = f"/api/ws/events?type=guest.updated&token={token}"


def subscribe(small_buffer=False):
    s = socket.socket()
    if small_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    if b" 101 " not in head.split(b"\r\n")[0]:
        sys.exit(f"upgrade refused: {head!r}")
    return s


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.sock.setblocking(False)
        self.buffer = b""
        self.probes = 0
        self.events = 0

    def take(self):
        chunk = self.sock.recv(1 << 18)
        if not chunk:
            return False
        self.buffer += chunk
        # Unmasked server frames; a probe names its guest "probe".
        at_frame = 0
        buf = self.buffer
        while len(buf) - at_frame >= 2:
            n, at = buf[at_frame + 1] & 0x7F, at_frame + 2
            if n == 126:
                if len(buf) - at_frame < 4:
                    break
                n, at = int.from_bytes(buf[at_frame + 2:at_frame + 4], "big"), at_frame + 4
            elif n == 127:
                if len(buf) - at_frame < 10:
                    break
                n, at = int.from_bytes(buf[at_frame + 2:at_frame + 10], "big"), at_frame + 10
            if len(buf) < at + n:
                break
            if buf.find(b'"probe"', at, at + n) >= 0:
                self.probes += 1
            else:
                self.events += 1
            at_frame = at + n
        self.buffer = buf[at_frame:]
        return True


# The padding makes the stream outgrow the kernel's socket buffers, so a
# client that stops reading lags on the feed within a short run.
PAD = "x" * int(os.environ.get("KELM_BENCH_PAD", "2048"))


def body(guest_id):
    return json.dumps({"guest": {"guest_id": guest_id, "full_name": "Bench Guest", "member_id": "M-1",
                                 "notes": PAD}})


def post(conn, guest_id):
    conn.request("POST", f"/api/ingest/bench/{guest_id}", body(guest_id),
                 {"Content-Type": "application/json", "Authorization": f"Bearer {token}"})
    answer = conn.getresponse()
    answer.read()
    if answer.status != 200:
        sys.exit(f"ingest answered {answer.status}")


readers = [Reader(subscribe()) for _ in range(clients)]
stalled_sock = subscribe(small_buffer=True) if stalled else None
selector = selectors.DefaultSelector()
for r in readers:
    selector.register(r.sock, selectors.EVENT_READ, r)


def pump(timeout):
    for key, _ in selector.select(timeout):
        if not key.data.take():
            selector.unregister(key.fileobj)


probe_conn = http.client.HTTPConnection("127.0.0.1", port)
while any(r.probes == 0 for r in readers):
    post(probe_conn, "probe")
    pump(0.02)
# Probes still in flight are told apart by their name, so counting can start.

published = 0
finished = threading.Event()


def publish():
    global published
    conn = http.client.HTTPConnection("127.0.0.1", port)
    start = time.monotonic()
    total = int(rate * secs)
    for n in range(total):
        due = start + n / rate
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        post(conn, f"G-{n}")
        published += 1
    finished.set()


started = time.monotonic()
publisher = threading.Thread(target=publish)
publisher.start()
while not finished.is_set():
    pump(0.05)
elapsed = time.monotonic() - started
# The stalled client reads on now, as a viewer back from a pause would, and
# the service reports what it skipped.
stalled_reader = None
if stalled_sock is not None:
    stalled_reader = Reader(stalled_sock)
    selector.register(stalled_sock, selectors.EVENT_READ, stalled_reader)
quiet_since = time.monotonic()
while time.monotonic() - quiet_since < 2.0:
    everyone = readers + ([stalled_reader] if stalled_reader else [])
    before = sum(r.events for r in everyone)
    pump(0.1)
    if sum(r.events for r in everyone) != before:
        quiet_since = time.monotonic()
publisher.join()
delivered = sum(r.events for r in readers)
print(published, delivered, published * clients, min(r.events for r in readers), f"{elapsed:.2f}",
      stalled_reader.events if stalled_reader else "-")

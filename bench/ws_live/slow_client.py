"""A live-stream viewer that stops reading: opens /api/ws/live, takes in
nothing for the given seconds (its receive buffer kept small), then reads
on until the stream has been quiet for two seconds, and prints how many
messages it received.

    slow_client.py PORT TOKEN STALL_SECONDS READY_FILE
"""
import base64
import os
import socket
import sys
import time

port, token, stall, ready = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", port))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f"GET /api/ws/live?token={token} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
head = b""
while b"\r\n\r\n" not in head:
    head += s.recv(1)
if b" 101 " not in head.split(b"\r\n")[0]:
    sys.exit(f"upgrade refused: {head!r}")
open(ready, "w").close()
time.sleep(stall)

s.settimeout(2.0)
buffer, messages = b"", 0
try:
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        buffer += chunk
        # Unmasked server frames: count each complete one.
        while len(buffer) >= 2:
            n, at = buffer[1] & 0x7F, 2
            if n == 126:
                if len(buffer) < 4:
                    break
                n, at = int.from_bytes(buffer[2:4], "big"), 4
            elif n == 127:
                if len(buffer) < 10:
                    break
                n, at = int.from_bytes(buffer[2:10], "big"), 10
            if len(buffer) < at + n:
                break
            messages += 1
            buffer = buffer[at + n:]
except socket.timeout:
    pass
print(messages)

// A Modbus TCP server for the adapter's peer tests, on jsmodbus.
//   node server.mjs DIR    listens on MODBUS_PEER_PORT (a free port when
//                          unset) and writes the port to DIR/port.
// Holding registers from 0: 0x4148 0x0000 (float 12.5), 0xFFFF, 655, 0x8000,
// 0x4142 0x4300 ("ABC"); coil 0 is set. Input registers 0..999 hold 0 and
// reading beyond them is answered with exception 2 (illegal data address).
// Reading input register 900 makes the device disappear once: every
// connection is dropped before the answer and connections are refused for
// MODBUS_PEER_DOWN_MS (3000) milliseconds, long enough for a loaded machine's
// next poll to meet the refusal.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const Modbus = require('jsmodbus');
const { ExceptionResponseBody, ReadInputRegistersResponseBody } = require('jsmodbus/dist/response/index.js');
const TcpResponse = require('jsmodbus/dist/tcp-response.js').default;

const dir = process.argv[2];
const wanted = Number(process.env.MODBUS_PEER_PORT || 0);
const downMs = Number(process.env.MODBUS_PEER_DOWN_MS || 3000);

const holding = Buffer.alloc(2000);
[0x4148, 0x0000, 0xffff, 655, 0x8000, 0x4142, 0x4300].forEach((w, i) => holding.writeUInt16BE(w, i * 2));
const input = Buffer.alloc(2000);  // 1000 registers
const coils = Buffer.alloc(64);
coils[0] = 1;

const sockets = new Set();
let dropped = false;
let netServer;

function listen(port, onListening) {
  netServer = new net.Server();
  netServer.on('connection', (s) => {
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
  });
  // No input buffer: the server hands input register reads to us.
  const server = new Modbus.server.TCP(netServer, { holding, input: null, coils });
  server.on('readInputRegisters', (request, cb) => {
    const { start, count } = request.body;
    if (!dropped && start === 900) {
      dropped = true;
      const same = netServer.address().port;
      // The listener closes first: dropped the other way round, a client
      // that reconnects at once could still be accepted in between and
      // meet a reset instead of the refusal of a device that is away.
      netServer.close();
      for (const s of sockets) s.destroy();
      setTimeout(() => listen(same, () => {}), downMs);
      return;
    }
    const body = start + count > 1000
      ? new ExceptionResponseBody(request.body.fc, 0x02)
      : ReadInputRegistersResponseBody.fromRequest(request.body, input);
    cb(TcpResponse.fromRequest(request, body).createPayload());
  });
  netServer.listen(port, '127.0.0.1', onListening);
}

listen(wanted, () => {
  const port = netServer.address().port;
  fs.writeFileSync(path.join(dir, 'port.tmp'), String(port));
  fs.renameSync(path.join(dir, 'port.tmp'), path.join(dir, 'port'));
});

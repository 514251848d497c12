// A throw-away SMTP server for tests (npm `smtp-server`) on three free
// loopback ports: `plain` offers no STARTTLS, `starttls` offers it and
// `tls` speaks TLS from the first byte, both of these with a self-signed
// certificate made at start for localhost and 127.0.0.1 (DIR/cert.pem),
// which no system store trusts. Every message
// received is appended to DIR/mails.jsonl as {from, to, auth, data}, and
// every connection's end to DIR/closed.log as one line. A recipient whose
// local part begins with "soft" is refused with 451, one beginning with
// "hard" with 550 (the reply text repeats the address); one beginning with
// "slow" is accepted two seconds late.
import { execFileSync } from 'node:child_process';
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { SMTPServer } from 'smtp-server';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: server.mjs DIR');
  process.exit(2);
}
const mails = path.join(dir, 'mails.jsonl');
const closed = path.join(dir, 'closed.log');
const keyFile = path.join(dir, 'key.pem');
const certFile = path.join(dir, 'cert.pem');
execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', keyFile, '-out', certFile,
  '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], { stdio: 'ignore' });
const certificate = { key: readFileSync(keyFile), cert: readFileSync(certFile) };

function options(extra) {
  return {
    authOptional: true,
    allowInsecureAuth: true,
    logger: false,
    onAuth(auth, session, callback) {
      console.log(`auth ${auth.username}`);
      callback(null, { user: auth.username });
    },
    onRcptTo(address, session, callback) {
      const local = address.address.split('@')[0];
      if (local.startsWith('soft')) {
        const e = new Error(`mailbox ${address.address} busy, try later`);
        e.responseCode = 451;
        return callback(e);
      }
      if (local.startsWith('hard')) {
        const e = new Error(`no mailbox ${address.address}`);
        e.responseCode = 550;
        return callback(e);
      }
      if (local.startsWith('slow')) return setTimeout(() => callback(), 2000);
      callback();
    },
    onClose() {
      appendFileSync(closed, 'closed\n');
    },
    onData(stream, session, callback) {
      const chunks = [];
      stream.on('data', (c) => chunks.push(c));
      stream.on('end', () => {
        appendFileSync(mails, JSON.stringify({
          from: session.envelope.mailFrom.address,
          to: session.envelope.rcptTo.map((r) => r.address),
          auth: session.user ?? null,
          data: Buffer.concat(chunks).toString('utf8'),
        }) + '\n');
        callback();
      });
    },
    ...extra,
  };
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.on('error', (e) => console.error(`server error: ${e.message}`));
    server.listen(0, '127.0.0.1', () => resolve(server.server.address().port));
    server.server.once('error', reject);
  });
}

const ports = {
  plain: await listen(new SMTPServer(options({ hideSTARTTLS: true }))),
  starttls: await listen(new SMTPServer(options({ ...certificate }))),
  tls: await listen(new SMTPServer(options({ secure: true, ...certificate }))),
};
writeFileSync(path.join(dir, 'ports'), `${ports.plain} ${ports.starttls} ${ports.tls}\n`);
console.log(`listening ${JSON.stringify(ports)}`);

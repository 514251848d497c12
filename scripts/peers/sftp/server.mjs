// A scripted SFTP server for tests (npm `ssh2`): password login for one
// account, files under DIR/files, and two faults on demand:
// - a rename of a temporary ".part" file onto a name holding "rename-fails"
//   is refused, so an overwrite's final step fails;
// - when the file DIR/drop exists, the next request removes it and drops
//   the connection;
// - while the file DIR/stall exists, opens and stats are read and never
//   answered;
// - while the file DIR/endless exists, a listing never reaches its end.
// Writes DIR/port when listening; logs one line per request to stdout.
import { existsSync, readFileSync, writeFileSync, unlinkSync, mkdirSync } from 'node:fs';
import fs from 'node:fs';
import path from 'node:path';
import ssh2 from 'ssh2';

const { Server } = ssh2;
const { STATUS_CODE, OPEN_MODE } = ssh2.utils.sftp;

const dir = process.argv[2];
if (!dir) {
  console.error('usage: server.mjs DIR');
  process.exit(2);
}
const user = process.env.SFTP_PEER_USER || 'partner';
const password = process.env.SFTP_PEER_PASSWORD || 'partner-secret';
const root = path.join(dir, 'files');
mkdirSync(root, { recursive: true });

// Paths stay below the root whatever the client sends.
function local(p) {
  const parts = [];
  for (const part of String(p).split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  return path.join(root, ...parts);
}

function attrsOf(st) {
  return { mode: st.mode, uid: 0, gid: 0, size: st.size, atime: Math.floor(st.atimeMs / 1000), mtime: Math.floor(st.mtimeMs / 1000) };
}

function statusOf(err) {
  if (err && err.code === 'ENOENT') return STATUS_CODE.NO_SUCH_FILE;
  if (err && err.code === 'EACCES') return STATUS_CODE.PERMISSION_DENIED;
  return STATUS_CODE.FAILURE;
}

function openFlags(flags) {
  const read = flags & OPEN_MODE.READ;
  const write = flags & OPEN_MODE.WRITE;
  let f = 0;
  if (read && write) f = fs.constants.O_RDWR;
  else if (write) f = fs.constants.O_WRONLY;
  else f = fs.constants.O_RDONLY;
  if (flags & OPEN_MODE.CREAT) f |= fs.constants.O_CREAT;
  if (flags & OPEN_MODE.TRUNC) f |= fs.constants.O_TRUNC;
  if (flags & OPEN_MODE.EXCL) f |= fs.constants.O_EXCL;
  if (flags & OPEN_MODE.APPEND) f |= fs.constants.O_APPEND;
  return f;
}

const server = new Server({ hostKeys: [readFileSync(path.join(process.env.SFTP_PEER_KEYS || dir, 'host_key'))] }, (client) => {
  client.on('error', () => {});
  client.on('close', () => console.log('close'));
  client.on('authentication', (ctx) => {
    console.log(`auth ${ctx.method} ${ctx.username}`);
    if (ctx.method === 'password' && ctx.username === user && ctx.password === password) return ctx.accept();
    return ctx.reject(['password']);
  });
  client.on('ready', () => {
    client.on('session', (acceptSession) => {
      const session = acceptSession();
      session.on('sftp', (acceptSftp) => {
        const sftp = acceptSftp();
        const handles = new Map();
        let next = 0;
        const newHandle = (value) => {
          const id = Buffer.alloc(4);
          id.writeUInt32BE(next++);
          handles.set(id.toString('hex'), value);
          return id;
        };
        const dropped = (name) => {
          console.log(name);
          if (existsSync(path.join(dir, 'stall'))) {
            console.log('stall');
            return true;
          }
          const flag = path.join(dir, 'drop');
          if (!existsSync(flag)) return false;
          unlinkSync(flag);
          console.log('drop');
          client.end();
          return true;
        };
        const answer = (reqid, fn) => {
          try {
            fn();
            sftp.status(reqid, STATUS_CODE.OK);
          } catch (err) {
            sftp.status(reqid, statusOf(err), err.message);
          }
        };
        sftp.on('OPEN', (reqid, filename, flags) => {
          if (dropped(`open ${filename}`)) return;
          try {
            const fd = fs.openSync(local(filename), openFlags(flags), 0o644);
            sftp.handle(reqid, newHandle({ fd }));
          } catch (err) {
            sftp.status(reqid, statusOf(err), err.message);
          }
        });
        sftp.on('READ', (reqid, handle, offset, length) => {
          const h = handles.get(handle.toString('hex'));
          if (!h || h.fd === undefined) return sftp.status(reqid, STATUS_CODE.FAILURE);
          const buf = Buffer.alloc(length);
          const n = fs.readSync(h.fd, buf, 0, length, offset);
          if (n === 0) return sftp.status(reqid, STATUS_CODE.EOF);
          sftp.data(reqid, buf.subarray(0, n));
        });
        sftp.on('WRITE', (reqid, handle, offset, data) => {
          const h = handles.get(handle.toString('hex'));
          if (!h || h.fd === undefined) return sftp.status(reqid, STATUS_CODE.FAILURE);
          answer(reqid, () => fs.writeSync(h.fd, data, 0, data.length, offset));
        });
        sftp.on('CLOSE', (reqid, handle) => {
          const key = handle.toString('hex');
          const h = handles.get(key);
          handles.delete(key);
          if (h && h.fd !== undefined) fs.closeSync(h.fd);
          sftp.status(reqid, h ? STATUS_CODE.OK : STATUS_CODE.FAILURE);
        });
        const stat = (reqid, p) => {
          if (dropped(`stat ${p}`)) return;
          try {
            sftp.attrs(reqid, attrsOf(fs.statSync(local(p))));
          } catch (err) {
            sftp.status(reqid, statusOf(err), err.message);
          }
        };
        sftp.on('STAT', stat);
        sftp.on('LSTAT', stat);
        sftp.on('FSTAT', (reqid, handle) => {
          const h = handles.get(handle.toString('hex'));
          if (!h || h.fd === undefined) return sftp.status(reqid, STATUS_CODE.FAILURE);
          sftp.attrs(reqid, attrsOf(fs.fstatSync(h.fd)));
        });
        sftp.on('OPENDIR', (reqid, p) => {
          if (dropped(`opendir ${p}`)) return;
          try {
            const folder = local(p);
            const names = fs.readdirSync(folder).map((name) => {
              const st = fs.lstatSync(path.join(folder, name));
              return { filename: name, longname: name, attrs: attrsOf(st) };
            });
            sftp.handle(reqid, newHandle({ names, sent: false }));
          } catch (err) {
            sftp.status(reqid, statusOf(err), err.message);
          }
        });
        sftp.on('READDIR', (reqid, handle) => {
          const h = handles.get(handle.toString('hex'));
          if (!h || !h.names) return sftp.status(reqid, STATUS_CODE.FAILURE);
          if (existsSync(path.join(dir, 'endless'))) {
            const batch = [];
            for (let i = 0; i < 5000; ++i) batch.push({ filename: `e${i}`, longname: `e${i}`, attrs: {} });
            return sftp.name(reqid, batch);
          }
          if (h.sent || h.names.length === 0) return sftp.status(reqid, STATUS_CODE.EOF);
          h.sent = true;
          sftp.name(reqid, h.names);
        });
        sftp.on('MKDIR', (reqid, p) => answer(reqid, () => fs.mkdirSync(local(p))));
        sftp.on('RMDIR', (reqid, p) => answer(reqid, () => fs.rmdirSync(local(p))));
        sftp.on('REMOVE', (reqid, p) => {
          if (dropped(`remove ${p}`)) return;
          answer(reqid, () => fs.unlinkSync(local(p)));
        });
        sftp.on('RENAME', (reqid, from, to) => {
          if (dropped(`rename ${from} ${to}`)) return;
          if (path.basename(from).endsWith('.part') && path.basename(to).includes('rename-fails'))
            return sftp.status(reqid, STATUS_CODE.FAILURE, 'rename refused by the test server');
          if (existsSync(local(to))) return sftp.status(reqid, STATUS_CODE.FAILURE, 'target exists');
          answer(reqid, () => fs.renameSync(local(from), local(to)));
        });
        sftp.on('REALPATH', (reqid, p) => {
          const abs = path.posix.normalize('/' + p);
          sftp.name(reqid, [{ filename: abs, longname: abs, attrs: {} }]);
        });
      });
    });
  });
});

server.listen(Number(process.env.SFTP_PEER_PORT || 0), '127.0.0.1', () => {
  writeFileSync(path.join(dir, 'port'), String(server.address().port));
});

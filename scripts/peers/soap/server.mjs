// A throw-away SOAP service for tests: one WSDL with a SOAP 1.1 and a SOAP
// 1.2 port, served by the npm `soap` package on a free loopback port.
// GetOrder answers {id, status: "open"}; the id "bad" answers a Fault of the
// port's SOAP version. Every request is logged as one line to stdout.
import http from 'node:http';
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import soap from 'soap';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: server.mjs DIR');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const port = Number(process.env.SOAP_PEER_PORT || 0);

const server = http.createServer((req, res) => {
  console.log(`${req.method} ${req.url} content-type=${req.headers['content-type'] ?? ''} soapaction=${req.headers.soapaction ?? ''}`);
  if (req.url === '/large.wsdl') {
    // One byte above the WSDL route's 4 MiB limit.
    res.writeHead(200, { 'content-type': 'text/xml' });
    res.end('x'.repeat(4 * 1024 * 1024 + 1));
    return;
  }
  if (req.url === '/missing.wsdl') {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(404);
  res.end();
});

function getOrder(version) {
  return (args) => {
    if (args.id === 'bad') {
      if (version === '1.2') {
        throw {
          Fault: {
            Code: { Value: 'soap:Sender', Subcode: { Value: 'tns:BadOrder' } },
            Reason: { Text: 'no such order' },
            statusCode: 500,
          },
        };
      }
      throw { Fault: { faultcode: 'soap:Server', faultstring: 'no such order', statusCode: 500 } };
    }
    return { id: args.id, status: 'open' };
  };
}

server.listen(port, '127.0.0.1', () => {
  const actual = server.address().port;
  const wsdl = readFileSync(path.join(here, 'orders.wsdl'), 'utf8').replaceAll('PORT', String(actual));
  const services = {
    OrdersService: {
      OrdersSoap11Port: { GetOrder: getOrder('1.1') },
      OrdersSoap12Port: { GetOrder: getOrder('1.2') },
    },
  };
  soap.listen(server, '/orders11', services, wsdl);
  soap.listen(server, { path: '/orders12', services, xml: wsdl, forceSoap12Headers: true });
  writeFileSync(path.join(dir, 'url'), `http://127.0.0.1:${actual}`);
});

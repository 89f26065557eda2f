// A loopback TCP relay between the bridge and the example host that records every HTTP exchange
// it carries: the request line, headers and JSON body, and the status of the answer. The bridge
// opens one connection per request (`Connection: close`), so each connection holds one exchange.
// The host admits only `Host: 127.0.0.1:<its port>`, so the relay rewrites that one header line;
// every other byte passes through unchanged, in both directions (event streams stay live).

import { createConnection, createServer } from 'node:net';
import { bridgeCommand } from './host.mjs';

const headEnd = Buffer.from('\r\n\r\n');

function parseHead(text) {
  const [requestLine, ...lines] = text.split('\r\n');
  const [method, target] = requestLine.split(' ');
  const headers = {};
  for (const line of lines) {
    const colon = line.indexOf(':');
    if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  return { method, target, headers };
}

/** Starts a relay to `host` (from startHost) on a free loopback port. */
export async function startWiretap(host) {
  const exchanges = [];
  const sockets = new Set();

  const server = createServer((client) => {
    sockets.add(client);
    const upstream = createConnection({ host: '127.0.0.1', port: host.port });
    sockets.add(upstream);
    const exchange = { method: null, target: null, headers: {}, body: null, message: null, status: null };
    let pending = Buffer.alloc(0);
    let bodyBytes = [];
    let bodyLength = 0;
    let wanted = null;

    const finishBody = () => {
      exchange.body = Buffer.concat(bodyBytes).toString('utf8');
      try { exchange.message = exchange.body ? JSON.parse(exchange.body) : null; } catch { exchange.message = null; }
    };

    client.on('data', (chunk) => {
      if (exchange.method === null) {
        pending = Buffer.concat([pending, chunk]);
        const end = pending.indexOf(headEnd);
        if (end < 0) return;
        const head = parseHead(pending.subarray(0, end).toString('latin1'));
        Object.assign(exchange, head);
        exchanges.push(exchange);
        const rewritten = pending.subarray(0, end).toString('latin1')
          .replace(/^Host:.*$/im, `Host: 127.0.0.1:${host.port}`);
        upstream.write(Buffer.concat([Buffer.from(rewritten + '\r\n\r\n', 'latin1'), pending.subarray(end + 4)]));
        wanted = Number(head.headers['content-length'] ?? 0);
        chunk = pending.subarray(end + 4);
        pending = null;
      } else {
        upstream.write(chunk);
      }
      if (exchange.body === null) {
        bodyBytes.push(chunk);
        bodyLength += chunk.length;
        if (bodyLength >= wanted) finishBody();
      }
    });

    let statusSeen = '';
    upstream.on('data', (chunk) => {
      if (exchange.status === null) {
        statusSeen += chunk.toString('latin1');
        const line = /^HTTP\/1\.[01] (\d{3})/.exec(statusSeen);
        if (line) exchange.status = Number(line[1]);
      }
      client.write(chunk);
    });

    const closeBoth = () => { client.destroy(); upstream.destroy(); };
    client.on('end', () => upstream.end());
    upstream.on('end', () => client.end());
    client.on('error', closeBoth);
    upstream.on('error', closeBoth);
    client.on('close', () => { sockets.delete(client); upstream.destroy(); });
    upstream.on('close', () => { sockets.delete(upstream); client.destroy(); });
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  const url = `http://127.0.0.1:${port}/mcp`;

  return {
    port,
    url,
    /** Every exchange seen so far, in the order the requests arrived. */
    exchanges,
    /** The JSON-RPC POSTs seen so far (method = the JSON-RPC method). */
    posts: () => exchanges.filter((e) => e.method === 'POST' && e.message),
    /** bridgeCommand(host), with the bridge pointed at this relay instead of the host. */
    bridgeCommand() {
      const { command, args } = bridgeCommand(host);
      return { command, args: args.map((a) => (a === host.url ? url : a)) };
    },
    /** Drops the connections still open and stops listening. */
    async stop() {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

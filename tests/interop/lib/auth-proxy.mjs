// A loopback reverse proxy that lets clients without a header option (the conformance suite)
// reach the example host: every request gets the host's bearer token. The proxy's own
// authority in Host and Origin becomes the host's, so that the host's loopback checks see a
// well-formed local request; any other Host or Origin goes through untouched, so a
// DNS-rebinding probe still meets the host's own refusal. Answers, event streams included,
// are relayed piece by piece as they arrive.

import { createServer, request as forward } from 'node:http';

// Headers that describe one connection, never the message; each side sets its own.
const hopByHop = new Set(['connection', 'keep-alive', 'proxy-connection', 'transfer-encoding', 'te', 'trailer', 'upgrade']);

/** `value` with the proxy's port replaced by the host's when it names the proxy on loopback. */
function mapAuthority(value, fromPort, toPort) {
  const found = /^(https?:\/\/)?(127\.0\.0\.1|localhost):(\d+)$/i.exec(value);
  if (!found || Number(found[3]) !== fromPort)
    return value;
  return `${found[1] ?? ''}${found[2]}:${toPort}`;
}

/** The request's raw header list for the host: hop-by-hop headers and any Authorization
    dropped, Host and Origin mapped, the bearer token added. */
function forwardedHeaders(rawHeaders, proxyPort, hostPort, token) {
  const headers = [];
  for (let i = 0; i < rawHeaders.length; i += 2) {
    const [name, value] = [rawHeaders[i], rawHeaders[i + 1]];
    const lower = name.toLowerCase();
    if (hopByHop.has(lower) || lower === 'authorization')
      continue;
    const mapped = lower === 'host' || lower === 'origin' ? mapAuthority(value, proxyPort, hostPort) : value;
    headers.push(name, mapped);
  }
  headers.push('Authorization', `Bearer ${token}`);
  return headers;
}

function answerHeaders(rawHeaders) {
  const headers = [];
  for (let i = 0; i < rawHeaders.length; i += 2)
    if (!hopByHop.has(rawHeaders[i].toLowerCase()))
      headers.push(rawHeaders[i], rawHeaders[i + 1]);
  return headers;
}

function relay(incoming, outgoing, proxyPort, hostPort, token) {
  const upstream = forward({
    host: '127.0.0.1',
    port: hostPort,
    method: incoming.method,
    path: incoming.url,
    headers: forwardedHeaders(incoming.rawHeaders, proxyPort, hostPort, token),
    // One connection per request, as the client's own: closing it tells the host the client left.
    agent: false,
  });

  upstream.on('response', (answer) => {
    outgoing.writeHead(answer.statusCode, answer.statusMessage, answerHeaders(answer.rawHeaders));
    outgoing.flushHeaders();
    answer.pipe(outgoing);
    answer.on('error', () => outgoing.destroy());
  });

  upstream.on('error', (error) => {
    if (outgoing.headersSent) {
      outgoing.destroy();
    } else {
      outgoing.writeHead(502, { 'Content-Type': 'text/plain' });
      outgoing.end(`auth proxy: ${error.message}\n`);
    }
  });

  // A client that hangs up mid-answer cancels its request; the host must see that too.
  outgoing.on('close', () => { if (!outgoing.writableFinished) upstream.destroy(); });
  incoming.pipe(upstream);
}

/** Starts the proxy on an ephemeral loopback port in front of 127.0.0.1:hostPort. */
export async function startAuthProxy({ hostPort, token }) {
  const sockets = new Set();
  const server = createServer((incoming, outgoing) => relay(incoming, outgoing, server.address().port, hostPort, token));
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });

  const port = server.address().port;
  return {
    port,
    url: `http://127.0.0.1:${port}/mcp`,
    /** Closes the listener and every connection still open (event streams never end by themselves). */
    async stop() {
      const closed = new Promise((resolve) => server.close(resolve));
      for (const socket of sockets)
        socket.destroy();
      await closed;
    },
  };
}

// An HTTP front for a stdio MCP command (the bridge), so that clients that speak only HTTP (the
// conformance suite) can drive it. Each HTTP session gets a child process of its own; the
// client's JSON-RPC messages go to the child's standard input and the child's lines come back
// on the session's streams: an answer on the POST that asked for it, a progress notification
// on the POST whose request carries its token, everything else on the session's GET stream.
//
// The front is a session server of the SDK's Streamable HTTP transport, so the HTTP-level
// checks (Host and Origin, session ids, DELETE, event streams) meet the SDK's rules, not the
// command's; and only the session wire of the 2025 revisions can be driven through it.
//
// A session ends on DELETE, when its GET stream closes (the client has left), when nothing has
// passed either way for a while with no request in flight, or when its child exits. Ending it
// closes the child's standard input, which a stdio server takes as the end of its client.

import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';

import { InMemoryEventStore } from '@modelcontextprotocol/sdk/examples/shared/inMemoryEventStore.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';

// A session idle this long has been left: the suite's scenarios follow one another within
// milliseconds, and one that fails leaves without closing its GET stream. Each bridge holds an
// event stream of the host's, of which one credential may have only a few.
const idleLimitMs = 5000;
// How long a child may take to exit once its input has ended, before it is killed.
const exitLimitMs = 5000;
// How soon a client should come back for a stream that broke off.
const retryMs = 1000;
// The largest request body the front reads, as the bridge's stdio line limit.
const bodyLimitBytes = 1 << 20;

function refuse(response, status, code, message) {
  response.writeHead(status, { 'Content-Type': 'application/json' });
  response.end(JSON.stringify({ jsonrpc: '2.0', error: { code, message }, id: null }));
}

/** The request's body parsed as JSON; undefined when it is too large or not JSON. */
async function jsonBody(request) {
  const chunks = [];
  let length = 0;
  for await (const chunk of request) {
    length += chunk.length;
    if (length > bodyLimitBytes)
      return undefined;
    chunks.push(chunk);
  }
  try {
    return JSON.parse(Buffer.concat(chunks).toString('utf8'));
  } catch {
    return undefined;
  }
}

const isResponse = (message) => message.id !== undefined && message.method === undefined;

/** One client's session: its transport, its child and what relates the child's lines to the
    client's requests. */
class Session {
  constructor({ command, args, env, log, authorities, onStart, onEnd }) {
    Object.assign(this, { command, args, env, log, onEnd });
    this.child = null;
    this.inFlight = new Set();          // ids of the client's requests not yet answered
    this.progressRequests = new Map();  // progress token -> id of the request that carries it
    this.lastActive = Date.now();
    this.ended = false;
    this.transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: randomUUID,
      // Event ids, so that a client can resume a stream that broke off.
      eventStore: new InMemoryEventStore(),
      retryInterval: retryMs,
      onsessioninitialized: (id) => { this.startChild(); onStart(id, this); },
      enableDnsRebindingProtection: true,
      allowedHosts: authorities,
      allowedOrigins: authorities.map((authority) => `http://${authority}`),
    });
    this.transport.onmessage = (message) => this.toChild(message);
    this.transport.onerror = (error) => this.log(`front: ${error.message}\n`);
  }

  async handle(request, response, body) {
    this.lastActive = Date.now();
    if (request.method === 'GET') {
      // A stream the transport refused (a second one, say) is no sign that the client left.
      response.on('close', () => { if (response.statusCode === 200) this.end(); });
    }
    await this.transport.handleRequest(request, response, body);
    if (request.method === 'DELETE')
      this.end();
  }

  startChild() {
    this.child = spawn(this.command, this.args, { env: this.env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', resolve);
      this.child.on('error', (error) => { this.log(`front: ${error.message}\n`); resolve(); });
    });
    this.exited.then(() => this.end());
    // Writing to a child that has exited fails (EPIPE); its exit ends the session.
    this.child.stdin.on('error', () => {});
    this.child.stderr.on('data', (text) => this.log(text));
    createInterface({ input: this.child.stdout, crlfDelay: Infinity }).on('line', (line) => this.fromChild(line));
  }

  toChild(message) {
    this.lastActive = Date.now();
    if (message.method !== undefined && message.id !== undefined) {
      this.inFlight.add(message.id);
      const token = message.params?._meta?.progressToken;
      if (token !== undefined)
        this.progressRequests.set(token, message.id);
    }
    if (!this.ended)
      this.child.stdin.write(`${JSON.stringify(message)}\n`);
  }

  fromChild(line) {
    this.lastActive = Date.now();
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      this.log(`front: the command wrote a line that is not JSON: ${line}\n`);
      return;
    }
    let relatedRequestId;
    if (isResponse(message)) {
      this.inFlight.delete(message.id);
      for (const [token, id] of this.progressRequests)
        if (id === message.id)
          this.progressRequests.delete(token);
    } else if (message.method === 'notifications/progress') {
      relatedRequestId = this.progressRequests.get(message.params?.progressToken);
    }
    this.transport.send(message, { relatedRequestId })
      .catch((error) => this.log(`front: cannot relay ${line}: ${error.message}\n`));
  }

  isIdle(now) {
    return this.inFlight.size === 0 && now - this.lastActive > idleLimitMs;
  }

  /** Ends the session once: the child's input is closed and the client's streams with it. */
  end() {
    if (this.ended)
      return;
    this.ended = true;
    this.child?.stdin.end();
    this.transport.close().catch(() => {});
    this.onEnd(this);
  }

  /** Resolves once the child has exited, killing it when it outstays exitLimitMs. */
  async stopped() {
    if (!this.child)
      return;
    const limit = setTimeout(() => this.child.kill('SIGKILL'), exitLimitMs);
    await this.exited;
    clearTimeout(limit);
  }
}

/** Starts the front on an ephemeral loopback port; every session runs `command` with `args`
    and `env`. `log` receives the children's standard error and the front's own complaints. */
export async function startStdioFront({ command, args, env, log }) {
  const sessions = new Map();
  const ending = new Set();
  const sockets = new Set();
  let authorities = [];

  const sessionEnded = (session) => {
    sessions.delete(session.transport.sessionId);
    ending.add(session);
    session.stopped().then(() => ending.delete(session));
  };

  async function route(request, response) {
    if (new URL(request.url, 'http://front').pathname !== '/mcp')
      return refuse(response, 404, -32000, 'Not found');
    const sessionId = request.headers['mcp-session-id'];
    if (sessionId !== undefined) {
      const session = sessions.get(sessionId);
      return session ? session.handle(request, response) : refuse(response, 404, -32001, 'Session not found');
    }
    if (request.method !== 'POST')
      return refuse(response, 400, -32000, 'Bad Request: Mcp-Session-Id header is required');
    const body = await jsonBody(request);
    if (body === undefined)
      return refuse(response, 400, -32700, 'Parse error');
    if (!isInitializeRequest(body))
      return refuse(response, 400, -32000, 'Bad Request: Mcp-Session-Id header is required');
    const session = new Session({ command, args, env, log, authorities,
                                  onStart: (id, started) => sessions.set(id, started), onEnd: sessionEnded });
    await session.handle(request, response, body);
  }

  const server = createServer((request, response) => {
    route(request, response).catch((error) => {
      log(`front: ${error.stack}\n`);
      if (!response.headersSent)
        refuse(response, 500, -32603, 'Internal error');
    });
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  authorities = [`127.0.0.1:${port}`, `localhost:${port}`];

  const reaper = setInterval(() => {
    const now = Date.now();
    for (const session of sessions.values())
      if (session.isIdle(now))
        session.end();
  }, 1000);

  return {
    port,
    url: `http://127.0.0.1:${port}/mcp`,
    /** Ends every session, waits for every child to exit and closes the listener. */
    async stop() {
      clearInterval(reaper);
      for (const session of [...sessions.values()])
        session.end();
      await Promise.all([...ending].map((session) => session.stopped()));
      const closed = new Promise((resolve) => server.close(resolve));
      for (const socket of sockets)
        socket.destroy();
      await closed;
    },
  };
}

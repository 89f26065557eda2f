// The official TypeScript SDK client (@modelcontextprotocol/sdk: Client + StdioClientTransport)
// launches the stdio example host itself and speaks MCP on its standard input and output: no
// bridge, no token. Every message the host wrote is recorded in arrival order, so the order on
// the wire (progress before the answer, the list change before the answer of the tool that made
// it) is checked as the client received it. One whole conversation per session protocol version.
//
// Run through tests/interop/run BUILD_DIR (or `node --test sdk-stdio.test.mjs` with
// VARNOCK_STDIO_HOST set).

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema, LATEST_PROTOCOL_VERSION, ToolListChangedNotificationSchema }
  from '@modelcontextprotocol/sdk/types.js';

import { exitOf, recordingOffers } from './lib/host.mjs';

const stdioHost = process.env.VARNOCK_STDIO_HOST;
const resultText = (value) => JSON.stringify(value, null, 2).replaceAll('\n', '\r\n');

/** The conversation runs once per row. The v1 Client always offers its latest version;
    `pin` rewrites the offer in the initialize request. */
const versions = [
  { version: '2025-11-25', pin: false },
  { version: '2025-06-18', pin: true },
];

for (const { version, pin } of versions) describe(`SDK client launching the stdio host, protocol ${version}`, () => {
  let transport, client, hostProcess, hostExit;
  let hostStderr = '';
  const received = [];        // every message the host wrote after initialize
  const clientErrors = [];
  const asked = [];           // elicitation requests the host sent
  const sent = [];            // every message the client wrote
  let listChanged = null;
  let cancelledId = null;
  let negotiatedVersion = () => null;

  before(async () => {
    assert.ok(stdioHost, 'VARNOCK_STDIO_HOST names the built stdio host');
    transport = new StdioClientTransport({ command: stdioHost, args: [], stderr: 'pipe' });
    transport.stderr.setEncoding('utf8');
    transport.stderr.on('data', (text) => { hostStderr += text; });
    negotiatedVersion = recordingOffers(transport, sent, pin ? version : null);

    client = new Client({ name: 'varnock-interop-stdio', version: '1.0.0' }, { capabilities: { elicitation: {} } });
    client.onerror = (error) => clientErrors.push(error);
    client.setRequestHandler(ElicitRequestSchema, (request) => {
      asked.push(request.params);
      return { action: 'accept', content: { name: 'Ada' } };
    });
    listChanged = new Promise((resolve) => client.setNotificationHandler(ToolListChangedNotificationSchema, resolve));

    await client.connect(transport);
    const deliver = transport.onmessage;
    transport.onmessage = (message, extra) => { received.push(message); deliver(message, extra); };
    hostProcess = transport._process;
    assert.ok(hostProcess, 'the stdio transport started the host');
    hostExit = exitOf(hostProcess);
  });

  after(async () => {
    await client?.close().catch(() => {});
    if (hostStderr) console.log(`stdio host standard error:\n${hostStderr}`);
  });

  test('initialize negotiates the version offered', () => {
    assert.equal(sent.find((m) => m.method === 'initialize').params.protocolVersion, pin ? version : LATEST_PROTOCOL_VERSION);
    assert.equal(negotiatedVersion(), version);
    assert.deepEqual(client.getServerVersion(), { name: 'Stdio Example Host', version: '0.1.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: true }, resources: { subscribe: true }, prompts: {} });
  });

  test('tools/list names the host tools and tools/call answers', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['add_tool', 'ask_name', 'count_slowly', 'greet']);
    assert.deepEqual(await client.callTool({ name: 'greet', arguments: { name: 'Bo' } }), {
      content: [{ type: 'text', text: resultText({ greeting: 'Hello, Bo' }) }],
      structuredContent: { greeting: 'Hello, Bo' },
      isError: false,
    });
  });

  test('a quick call is answered while a slow one runs, which is then cancelled and answered no more', async () => {
    const controller = new AbortController();
    const slow = client.callTool({ name: 'count_slowly', arguments: { to: 1000 } }, undefined, { signal: controller.signal });
    const calls = sent.filter((m) => m.method === 'tools/call');
    cancelledId = calls[calls.length - 1].id;
    assert.deepEqual((await client.callTool({ name: 'greet', arguments: { name: 'Cy' } })).structuredContent, { greeting: 'Hello, Cy' });
    controller.abort('enough');
    await assert.rejects(slow);
    assert.ok(sent.some((m) => m.method === 'notifications/cancelled' && m.params.requestId === cancelledId));
  });

  test('progress comes on the wire before the answer', async () => {
    const before = received.length;
    const result = await client.callTool({ name: 'count_slowly', arguments: { to: 3 } }, undefined, { onprogress: () => {} });
    assert.deepEqual(result.structuredContent, { counted: 3 });
    const wire = received.slice(before);
    const progress = wire.filter((m) => m.method === 'notifications/progress').map((m) => m.params.progress);
    assert.deepEqual(progress, [1, 2, 3]);
    assert.ok(wire.findIndex((m) => 'result' in m) > wire.findLastIndex((m) => m.method === 'notifications/progress'),
              'the answer follows its progress');
  });

  test('an elicitation is asked over stdio and its answer reaches the tool', async () => {
    const result = await client.callTool({ name: 'ask_name', arguments: {} });
    assert.equal(asked.length, 1);
    assert.equal(asked[0].message, 'Who are you?');
    assert.deepEqual(result.structuredContent, { action: 'accept', name: 'Ada' });
  });

  test('a tool that adds a tool tells the client the list changed', async () => {
    const before = received.length;
    await client.callTool({ name: 'add_tool', arguments: { name: 'hello' } });
    await listChanged;
    const wire = received.slice(before);
    assert.ok(wire.findIndex((m) => m.method === 'notifications/tools/list_changed') < wire.findIndex((m) => 'result' in m));
    const { tools } = await client.listTools();
    assert.ok(tools.some((t) => t.name === 'hello'));
  });

  test('closing its input ends the host, which exits with 0', async () => {
    await client.close();
    assert.deepEqual(await hostExit, { code: 0, signal: null });
    assert.ok(cancelledId !== null);
    assert.deepEqual(received.filter((m) => m.id === cancelledId && !('method' in m)), []);
    // The SDK handles a notification a microtask after an answer that came in the same read, so
    // progress written just before its answer may find the call settled: that is all it may report.
    const lateProgress = 'Received a progress notification for an unknown token: ';
    assert.deepEqual(clientErrors.filter((e) => !String(e).includes(lateProgress)), []);
    assert.equal(hostStderr, '');
  });
});

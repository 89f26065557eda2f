// The official TypeScript SDK client (@modelcontextprotocol/sdk 1.32.2: Client + StdioClientTransport)
// spawns the real bridge, which talks to the real example host over loopback HTTP. One whole
// conversation per session protocol version. A wire tap between the bridge and the host records
// the HTTP exchanges, so what the host saw (the session, the cancellation notice) can be checked.
//
// Run through tests/interop/run BUILD_DIR (or `node --test sdk-client.test.mjs` with
// VARNOCK_EXAMPLE_HOST and VARNOCK_BRIDGE set).

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema, LATEST_PROTOCOL_VERSION, LoggingMessageNotificationSchema, McpError, ResourceUpdatedNotificationSchema }
  from '@modelcontextprotocol/sdk/types.js';

import { initialObjects, resultText } from './lib/demo.mjs';
import { executables, exitOf, recordingOffers, startHost } from './lib/host.mjs';
import { startWiretap } from './lib/wiretap.mjs';

/** The conversation runs once per row. The v1 Client always offers its latest version;
    `pin` rewrites the offer in the initialize request, as the transcripts' recorder does. */
const versions = [
  { version: '2025-11-25', pin: false },
  { version: '2025-06-18', pin: true },
];

const demoTools = ['add_macro', 'busy_interface', 'count_slowly', 'create_object', 'draw_project', 'export_project', 'list_objects',
                   'read_file', 'remove_object', 'rename_object', 'set_value'];

/** Polls `condition` every 20 ms; resolves once it holds, rejects after `ms`. */
async function eventually(condition, ms, what) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const withTimeout = (promise, ms, what) => {
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms); });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
};

for (const { version, pin } of versions) {
  describe(`SDK client through the bridge, protocol ${version}`, () => {
    let host, tap, transport, client, bridgeProcess, bridgeExit, folder;
    let negotiatedVersion = () => null;
    let bridgeStderr = '';
    const sent = [];            // every message the SDK wrote to the bridge
    const clientErrors = [];    // anything the SDK reports through onerror (e.g. an unexpected answer)
    const received = [];        // every message the bridge wrote to the SDK after initialize
    const updates = [];         // notifications/resources/updated, in arrival order
    let cancelledId = null;
    let updateArrived = null;

    before(async () => {
      folder = realpathSync(mkdtempSync(join(tmpdir(), 'varnock-sdk-files-')));
      writeFileSync(join(folder, 'notes.txt'), 'first line\nsecond line\n');
      host = await startHost(['--access', 'extended', '--folder', folder]);
      tap = await startWiretap(host);

      transport = new StdioClientTransport({ ...tap.bridgeCommand(), stderr: 'pipe' });
      transport.stderr.setEncoding('utf8');
      transport.stderr.on('data', (text) => { bridgeStderr += text; });

      negotiatedVersion = recordingOffers(transport, sent, pin ? version : null);

      client = new Client({ name: 'varnock-interop-sdk', version: '1.0.0' }, { capabilities: {} });
      client.onerror = (error) => clientErrors.push(error);
      updateArrived = new Promise((resolve) => {
        client.setNotificationHandler(ResourceUpdatedNotificationSchema, (notification) => {
          updates.push(notification);
          resolve(notification);
        });
      });

      await client.connect(transport);
      const deliver = transport.onmessage;
      transport.onmessage = (message, extra) => { received.push(message); deliver(message, extra); };
      // The transport keeps its child process to itself; its exit status is the bridge's.
      bridgeProcess = transport._process;
      assert.ok(bridgeProcess, 'the stdio transport started the bridge');
      bridgeExit = exitOf(bridgeProcess);
    });

    after(async () => {
      // Only does something when a test failed before the close test ran.
      await client?.close().catch(() => {});
      await tap?.stop();
      if (host) await host.stop();
      if (folder) rmSync(folder, { recursive: true, force: true });
      if (bridgeStderr) console.log(`bridge standard error (${version}):\n${bridgeStderr}`);
    });

    test('initialize offers the version and the client negotiates it', () => {
      const initialize = sent.find((m) => m.method === 'initialize');
      assert.equal(initialize.params.protocolVersion, pin ? version : LATEST_PROTOCOL_VERSION);
      assert.equal(negotiatedVersion(), version);
      assert.deepEqual(client.getServerVersion(), { name: 'Quillmore Example Host', version: '0.1.0' });
      assert.deepEqual(client.getServerCapabilities(),
                       { completions: {}, logging: {}, prompts: {}, resources: { subscribe: true }, tools: { listChanged: true } });
    });

    test('tools/list names exactly the demo tools', async () => {
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), demoTools);
      const count = tools.find((t) => t.name === 'count_slowly');
      assert.deepEqual(count.inputSchema, {
        type: 'object',
        properties: { steps: { type: 'integer', minimum: 1, maximum: 600 },
                      stepMs: { type: 'integer', minimum: 1, maximum: 1000 } },
        required: ['steps', 'stepMs'],
        additionalProperties: false,
      });
    });

    test('tools/call answers with structured and text content', async () => {
      assert.deepEqual(await client.callTool({ name: 'list_objects', arguments: {} }), {
        content: [{ type: 'text', text: resultText({ objects: initialObjects }) }],
        structuredContent: { objects: initialObjects },
        isError: false,
      });

      assert.deepEqual(await client.callTool({ name: 'create_object', arguments: { type: 'text', name: 'note', value: 'v1' } }), {
        content: [{ type: 'text', text: resultText({ type: 'text', name: 'note', value: 'v1' }) }],
        structuredContent: { type: 'text', name: 'note', value: 'v1' },
        isError: false,
      });

      const path = join(folder, 'notes.txt');
      assert.deepEqual(await client.callTool({ name: 'read_file', arguments: { path } }), {
        content: [{ type: 'text', text: resultText({ path, text: 'first line\nsecond line\n' }) }],
        structuredContent: { path, text: 'first line\nsecond line\n' },
        isError: false,
      });
    });

    test('a tool whose handler fails answers a result with isError', async () => {
      const path = join(folder, 'missing.txt');
      assert.deepEqual(await client.callTool({ name: 'read_file', arguments: { path } }), {
        content: [{ type: 'text', text: `Not a readable text file of at most 64 KiB: ${path}` }],
        isError: true,
      });
    });

    // The host keeps invalid arguments a protocol error under both versions (2025-11-25 would
    // allows a tool error result with isError instead).
    const invalidArguments = [
      { name: 'create_object', arguments: { type: 'text', name: 'x', value: 3 }, message: '$.value: expected string' },
      { name: 'count_slowly', arguments: { steps: 'two', stepMs: 1 }, message: '$.steps: expected integer' },
      { name: 'create_object', arguments: { type: 'text', name: 'a/b', value: 'v' }, message: 'Invalid object name: a/b' },
    ];

    for (const call of invalidArguments) {
      test(`invalid arguments to ${call.name} are a JSON-RPC error -32602 "${call.message}"`, async () => {
        await assert.rejects(client.callTool({ name: call.name, arguments: call.arguments }), (error) => {
          assert.ok(error instanceof McpError, `expected an McpError, got ${error}`);
          assert.equal(error.code, -32602);
          assert.equal(error.message, `MCP error -32602: ${call.message}`);
          return true;
        });
      });
    }

    test('resources: the template project://objects/{name} reads a created object', async () => {
      assert.deepEqual(await client.listResourceTemplates(), {
        resourceTemplates: [{ name: 'Project object', uriTemplate: 'project://objects/{name}',
                              description: 'One object of the project, by name', mimeType: 'application/json' },
                            { name: 'Object property', uriTemplate: 'project://objects/{object}/properties/{property}',
                              description: 'One property of one object of the project (its name, type or value), as text',
                              mimeType: 'text/plain' }],
      });
      assert.deepEqual(await client.readResource({ uri: 'project://objects/note' }), {
        contents: [{ uri: 'project://objects/note', mimeType: 'application/json',
                     text: resultText({ type: 'text', name: 'note', value: 'v1' }) }],
      });
    });

    test('a subscribed resource is reported through the host event stream after a tool changes it', async () => {
      assert.deepEqual(await client.subscribeResource({ uri: 'project://objects/note' }), {});
      assert.equal(updates.length, 0);

      const result = await client.callTool({ name: 'set_value', arguments: { name: 'note', value: 'v2' } });
      assert.deepEqual(result.structuredContent, { type: 'text', name: 'note', value: 'v2' });

      const notification = await withTimeout(updateArrived, 10000, 'notifications/resources/updated');
      assert.deepEqual(notification, { method: 'notifications/resources/updated', params: { uri: 'project://objects/note' } });

      // It came on the session's GET event stream, which the bridge opened after initialized.
      const streams = tap.exchanges.filter((e) => e.method === 'GET');
      assert.equal(streams.length, 1);
      assert.equal(streams[0].status, 200);
      assert.match(streams[0].headers.accept, /text\/event-stream/);

      assert.deepEqual(await client.readResource({ uri: 'project://objects/note' }), {
        contents: [{ uri: 'project://objects/note', mimeType: 'application/json',
                     text: resultText({ type: 'text', name: 'note', value: 'v2' }) }],
      });

      // After unsubscribing, a change is not reported: the close test finds still one update.
      assert.deepEqual(await client.unsubscribeResource({ uri: 'project://objects/note' }), {});
      const again = await client.callTool({ name: 'set_value', arguments: { name: 'note', value: 'v3' } });
      assert.deepEqual(again.structuredContent, { type: 'text', name: 'note', value: 'v3' });
    });

    test('cancelling a slow tool through an AbortSignal leaves the bridge and the host usable', async () => {
      // 600 steps of 100 ms: a minute unless the host stops it. The host runs calls one at a time
      // (its protocol lock), so a later call is answered only once this one has stopped.
      const controller = new AbortController();
      const slow = client.callTool({ name: 'count_slowly', arguments: { steps: 600, stepMs: 100 } }, undefined,
                                   { signal: controller.signal });
      await new Promise((resolve) => setTimeout(resolve, 700));
      const callId = sent.findLast((m) => m.method === 'tools/call').id;
      cancelledId = callId;
      controller.abort('user cancelled');

      await assert.rejects(slow, (error) => {
        assert.ok(error instanceof McpError);
        assert.equal(error.code, -32001);   // the SDK wraps the abort reason as RequestTimeout
        assert.equal(error.message, 'MCP error -32001: user cancelled');
        return true;
      });
      assert.deepEqual(sent.at(-1), { jsonrpc: '2.0', method: 'notifications/cancelled',
                                      params: { requestId: callId, reason: 'user cancelled' } });

      const started = Date.now();
      assert.deepEqual((await client.callTool({ name: 'list_objects', arguments: {} })).structuredContent, {
        objects: [...initialObjects, { type: 'text', name: 'note', value: 'v3' }],
      });
      const waited = Date.now() - started;
      assert.ok(waited < 10000, `the call after the cancellation waited ${waited} ms: the host kept counting`);

      // The host received the cancellation notice, in the same session, and accepted it. (It
      // answers the notice after taking its protocol lock, so the call above may be answered first.)
      const sessionId = tap.posts().find((e) => e.message.method === 'notifications/initialized').headers['mcp-session-id'];
      assert.ok(sessionId);
      const findNotice = () => tap.posts().find((e) => e.message.method === 'notifications/cancelled');
      await eventually(() => findNotice()?.status != null, 5000, 'the host answers notifications/cancelled');
      const notice = findNotice();
      assert.deepEqual(notice.message.params, { requestId: callId, reason: 'user cancelled' });
      assert.equal(notice.headers['mcp-session-id'], sessionId);
      assert.equal(notice.headers['mcp-protocol-version'], version);
      assert.equal(notice.status, 202);
    });

    // MCP cancellation says the receiver of notifications/cancelled SHOULD NOT answer the
    // cancelled request. The bridge ends a cancelled exchange like a broken one (as its own
    // tests in tests/bridge pin): cancelled before the host's response head (the host switches a long
    // call to an event stream after 1 s), the request still gets the -32000 "Cannot connect" line;
    // cancelled on the event stream, nothing. The SDK drops that line as an answer to an unknown
    // id (reported through onerror only). Either outcome is accepted here; nothing else is.
    test('the cancelled call gets no answer but, at most, the bridge\'s broken-exchange error line', async () => {
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.notEqual(cancelledId, null);
      const answers = received.filter((m) => m.id === cancelledId);
      assert.ok(answers.length <= 1, JSON.stringify(answers));
      if (answers.length === 1)
        assert.deepEqual(answers[0], { jsonrpc: '2.0', id: cancelledId,
                                       error: { code: -32000, message: 'Cannot connect to the selected Quillmore instance' } });
    });

    // Both come on the call's own event stream before its answer, which the bridge relays line
    // by line; progress the client has not read yet is replaced by later progress, so a slow
    // reader may miss a step's progress but never the last. The SDK runs a notification's
    // handler a microtask after it settles an answer that came in the same read, so progress
    // read together with the answer reaches onerror as for an unknown token instead of
    // onprogress: what the bridge relayed is checked as it arrived, and every relayed progress
    // is found in one of the two places.
    test('export_project tells its progress through onprogress and logs a line an object', async () => {
      const logs = [];
      client.setNotificationHandler(LoggingMessageNotificationSchema, (notification) => { logs.push(notification.params); });
      assert.deepEqual(await client.setLoggingLevel('info'), {});

      const progress = [];
      const relayedBefore = received.length;
      const result = await client.callTool({ name: 'export_project', arguments: { stepMs: 100 } }, undefined,
                                           { onprogress: (told) => progress.push(told) });
      const objects = [...initialObjects, { type: 'text', name: 'note', value: 'v3' }];
      assert.deepEqual(result, { content: [{ type: 'text', text: resultText({ objects }) }], structuredContent: { objects }, isError: false });
      assert.deepEqual(logs, objects.map(({ name, type }) => ({ level: 'info', logger: 'export_project', data: `Exported ${name} (${type})` })));

      const steps = objects.map(({ name }, i) => ({ progress: i + 1, total: objects.length, message: `Exported ${name}` }));
      const token = sent.findLast((m) => m.method === 'tools/call').params._meta.progressToken;
      const relayed = received.slice(relayedBefore).filter((m) => m.method === 'notifications/progress')
        .map(({ params: { progressToken, ...told } }) => { assert.equal(progressToken, token); return told; });
      assert.ok(relayed.length >= 1, 'the bridge relayed progress');
      assert.deepEqual(relayed.at(-1), steps.at(-1));
      assert.deepEqual(relayed, steps.filter((step) => relayed.some((told) => told.progress === step.progress)));

      const unknownToken = 'Error: Received a progress notification for an unknown token: ';
      const lateProgress = clientErrors.filter((e) => String(e).startsWith(unknownToken));
      clientErrors.splice(0, clientErrors.length, ...clientErrors.filter((e) => !lateProgress.includes(e)));
      assert.ok(progress.length >= 1, 'onprogress was called');
      assert.deepEqual([...progress, ...lateProgress.map((e) => {
        const { params: { progressToken, ...told } } = JSON.parse(String(e).slice(unknownToken.length));
        assert.equal(progressToken, token);
        return told;
      })], relayed);
    });

    test('ping', async () => {
      assert.deepEqual(await client.ping(), {});
    });

    test('every request went to the host in one session with the negotiated version', () => {
      const posts = tap.posts();
      const [initialize, ...rest] = posts;
      assert.equal(initialize.message.method, 'initialize');
      assert.equal(initialize.headers['mcp-session-id'], undefined);
      const sessionId = rest[0].headers['mcp-session-id'];
      assert.match(sessionId, /^[\x21-\x7e]+$/);
      for (const exchange of [...rest, ...tap.exchanges.filter((e) => e.method === 'GET')]) {
        assert.equal(exchange.headers['mcp-session-id'], sessionId, `${exchange.message?.method ?? exchange.method}`);
        assert.equal(exchange.headers['mcp-protocol-version'], version, `${exchange.message?.method ?? exchange.method}`);
      }
    });

    test('closing the client ends the bridge cleanly and the host stops with 0', async () => {
      // The one error allowed: the SDK's note about the cancelled call's line (see above).
      const unknownAnswer = `Error: Received a response for an unknown message ID: {"jsonrpc":"2.0","id":${cancelledId},`;
      assert.deepEqual(clientErrors.map(String).filter((e) => !e.startsWith(unknownAnswer)), []);
      assert.deepEqual(updates.map((n) => n.params.uri), ['project://objects/note']);

      const started = Date.now();
      await client.close();
      // The SDK ends the bridge's standard input, and sends SIGTERM only after 2 s without an exit.
      assert.deepEqual(await withTimeout(bridgeExit, 5000, 'bridge exit'), { code: 0, signal: null });
      assert.ok(Date.now() - started < 2000, 'the bridge exited when its standard input ended');
      client = null;

      await tap.stop();
      tap = null;
      const code = await host.stop();
      host = null;
      assert.equal(code, 0);
    });
  });
}

// A client that declares elicitation is asked to confirm remove_object: the host's request comes
// on the call's event stream, the bridge relays it, and the client's answer goes back through
// the bridge to the host, which goes on with the call.
describe('SDK client that can ask its user, through the bridge', () => {
  let host, client;
  const asked = [];      // the elicitation requests the client was sent
  let answer = null;     // what the client's user answers next

  before(async () => {
    host = await startHost(['--access', 'extended']);
    const transport = new StdioClientTransport({ command: executables().bridge, args: ['--endpoint', host.url],
                                                 env: { ...process.env, QUILLMORE_MCP_TOKEN: host.token() }, stderr: 'pipe' });
    client = new Client({ name: 'varnock-interop-sdk', version: '1.0.0' }, { capabilities: { elicitation: {} } });
    client.setRequestHandler(ElicitRequestSchema, (request) => { asked.push(request.params); return answer; });
    await client.connect(transport);
  });

  after(async () => {
    await client?.close().catch(() => {});
    if (host) assert.equal(await host.stop(), 0);
  });

  const confirmation = (name) => ({
    message: `Remove the object ${name} for good?`,
    requestedSchema: { type: 'object', properties: { confirm: { type: 'boolean', title: `Remove ${name}`, description: 'The removal cannot be undone' } },
                       required: ['confirm'] },
  });
  const listed = async () => (await client.callTool({ name: 'list_objects', arguments: {} })).structuredContent.objects.map((o) => o.name);

  test('remove_object asks for confirmation and removes the object once the user confirms', async () => {
    answer = { action: 'accept', content: { confirm: true } };
    assert.deepEqual(await client.callTool({ name: 'remove_object', arguments: { name: 'answer' } }), {
      content: [{ type: 'text', text: resultText(initialObjects[0]) }],
      structuredContent: initialObjects[0],
      isError: false,
    });
    assert.deepEqual(asked, [confirmation('answer')]);
    assert.deepEqual(await listed(), ['greeting']);
  });

  test('remove_object leaves the object when the user declines, and says so as the tool\'s failure', async () => {
    answer = { action: 'decline' };
    assert.deepEqual(await client.callTool({ name: 'remove_object', arguments: { name: 'greeting' } }), {
      content: [{ type: 'text', text: 'Nothing was removed: the removal of greeting was not confirmed' }],
      isError: true,
    });
    assert.deepEqual(asked.at(-1), confirmation('greeting'));
    assert.deepEqual(await listed(), ['greeting']);
  });
});

// The host refuses a wrong token at admission, before it reads the body, so its 401 error names
// no request; the bridge must still answer initialize with that error under initialize's id.
describe('SDK client through the bridge with a wrong token', () => {
  let host, transport;

  before(async () => {
    host = await startHost();
  });

  after(async () => {
    await transport?.close().catch(() => {});
    if (host) await host.stop();
  });

  test('initialize is refused at once with -32001 instead of waiting forever', async () => {
    const wrongToken = host.token() === 'f'.repeat(64) ? 'e'.repeat(64) : 'f'.repeat(64);
    transport = new StdioClientTransport({ command: executables().bridge, args: ['--endpoint', host.url],
                                           env: { ...process.env, QUILLMORE_MCP_TOKEN: wrongToken }, stderr: 'pipe' });
    const client = new Client({ name: 'varnock-interop-sdk', version: '1.0.0' }, { capabilities: {} });

    // Well within the SDK's own 60 s request time-out, which is all a client had before.
    await assert.rejects(withTimeout(client.connect(transport), 15000, 'the answer to initialize'), (error) => {
      assert.ok(error instanceof McpError, `expected an McpError, got ${error}`);
      assert.equal(error.code, -32001);
      assert.equal(error.message, 'MCP error -32001: Authentication required');
      return true;
    });
  });
});

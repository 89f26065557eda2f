// The MCP Inspector CLI (@modelcontextprotocol/inspector 2.12.0, `inspector --cli`) runs the real
// bridge as its stdio server, and the bridge talks to the real example host over loopback HTTP.
// Table-driven over the protocol eras (legacy: the 2025 session wire; modern: the 2026-07-28
// stateless wire) and the methods. A wire tap between the bridge and the host checks that each
// era really went over its own wire.
//
// Run through tests/interop/run BUILD_DIR (or `node --test cli-client.test.mjs` with
// VARNOCK_EXAMPLE_HOST, VARNOCK_BRIDGE and PATH as the runner sets them).

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { initialObjects, resultText } from './lib/demo.mjs';
import { startHost } from './lib/host.mjs';
import { startWiretap } from './lib/wiretap.mjs';

const statelessVersion = '2026-07-28';
const metaVersionKey = 'io.modelcontextprotocol/protocolVersion';

/** The inspector keeps state under HOME; it gets a folder of its own. */
const scratch = process.env.VARNOCK_INTEROP_SCRATCH || mkdtempSync(join(tmpdir(), 'varnock-interop-'));
const home = join(scratch, 'inspector-home');
mkdirSync(home, { recursive: true });

/** Runs `inspector --cli ARGS --format json -- BRIDGE`; resolves to its exit code and output. */
function inspector(era, bridge, methodArguments, { timeoutMs = 30000 } = {}) {
  const args = ['--cli', '--protocol-era', era, ...methodArguments, '--format', 'json', '--', bridge.command, ...bridge.args];
  // The bridge reads its token from the host's store (--credential-store), never from a variable.
  const env = { ...process.env, HOME: home };
  delete env.QUILLMORE_MCP_TOKEN;
  return new Promise((resolve, reject) => {
    const child = spawn('inspector', args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (text) => { stdout += text; });
    child.stderr.setEncoding('utf8').on('data', (text) => { stderr += text; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`inspector ${args.join(' ')} timed out:\n${stderr}`)); },
                             timeoutMs);
    child.on('error', (error) => { clearTimeout(timer); reject(error); });
    child.on('close', (code, signal) => { clearTimeout(timer); resolve({ code, signal, stdout, stderr }); });
  });
}

/** The JSON envelope `--format json` writes on a stream: `{"result": …}` or `{"error": …}`. */
function envelope(text, key) {
  const line = text.split('\n').find((l) => l.startsWith(`{"${key}":`));
  return line === undefined ? undefined : JSON.parse(line);
}

/** Only stateless (2026-07-28) answers to these methods carry the caching fields. */
const modernCaching = { ttlMs: 0, cacheScope: 'private' };

const eras = [
  { era: 'legacy', modern: false },
  { era: 'modern', modern: true },
];

/** `folder` is the host's approved folder with notes.txt in it. */
const methods = (folder) => [
  {
    name: 'tools/list',
    rpc: 'tools/list',
    args: ['--method', 'tools/list'],
    exit: 0,
    check: (result) => {
      assert.deepEqual(Object.keys(result), ['tools']);
      assert.deepEqual(result.tools.map((t) => t.name),
                       ['add_macro', 'busy_interface', 'count_slowly', 'create_object', 'draw_project', 'export_project', 'list_objects',
                        'read_file', 'remove_object', 'rename_object', 'set_value']);
    },
  },
  {
    name: 'tools/call list_objects',
    rpc: 'tools/call',
    args: ['--method', 'tools/call', '--tool-name', 'list_objects'],
    exit: 0,
    result: {
      content: [{ type: 'text', text: resultText({ objects: initialObjects }) }],
      structuredContent: { objects: [{ type: 'number', name: 'answer', value: '42' },
                                     { type: 'text', name: 'greeting', value: 'Hello from the example host' }] },
      isError: false,
    },
  },
  {
    name: 'tools/call read_file with arguments',
    rpc: 'tools/call',
    args: ['--method', 'tools/call', '--tool-name', 'read_file', '--tool-args-json', JSON.stringify({ path: join(folder, 'notes.txt') })],
    exit: 0,
    result: {
      content: [{ type: 'text', text: resultText({ path: join(folder, 'notes.txt'), text: 'one line\n' }) }],
      structuredContent: { path: join(folder, 'notes.txt'), text: 'one line\n' },
      isError: false,
    },
  },
  {
    name: 'tools/call of a failing tool exits with 5',
    rpc: 'tools/call',
    args: ['--method', 'tools/call', '--tool-name', 'read_file', '--tool-args-json', JSON.stringify({ path: join(folder, 'missing.txt') })],
    exit: 5,
    result: {
      content: [{ type: 'text', text: `Not a readable text file of at most 64 KiB: ${join(folder, 'missing.txt')}` }],
      isError: true,
    },
    error: { code: 'tool_is_error', message: "Tool 'read_file' returned isError:true." },
  },
  {
    name: 'tools/call with invalid arguments exits with 1',
    rpc: 'tools/call',
    args: ['--method', 'tools/call', '--tool-name', 'count_slowly', '--tool-args-json', '{"steps":"two","stepMs":1}'],
    exit: 1,
    error: { code: 'error', message: '$.steps: expected integer' },
  },
  {
    name: 'resources/read',
    rpc: 'resources/read',
    args: ['--method', 'resources/read', '--uri', 'project://objects/answer'],
    exit: 0,
    result: {
      contents: [{ uri: 'project://objects/answer', mimeType: 'application/json',
                   text: resultText(initialObjects[0]) }],
    },
    cached: true,
  },
  {
    name: 'prompts/get',
    rpc: 'prompts/get',
    args: ['--method', 'prompts/get', '--prompt-name', 'review_project'],
    exit: 0,
    result: {
      description: "Asks for a review of the project's object names",
      messages: [{ role: 'user', content: { type: 'text',
        text: 'Read the resource project://objects, then suggest clearer names for the objects whose names do not say '
            + 'what they hold, and rename them with rename_object if I agree.' } }],
    },
  },
];

for (const { era, modern } of eras) {
  describe(`inspector CLI through the bridge, --protocol-era ${era}`, () => {
    let host, tap, folder;

    before(async () => {
      folder = realpathSync(mkdtempSync(join(tmpdir(), 'varnock-cli-files-')));
      writeFileSync(join(folder, 'notes.txt'), 'one line\n');
      host = await startHost(['--folder', folder]);
      tap = await startWiretap(host);
    });

    after(async () => {
      await tap?.stop();
      if (host) assert.equal(await host.stop(), 0, 'the host stops with 0');
      if (folder) rmSync(folder, { recursive: true, force: true });
    });

    for (const method of methods('/FOLDER')) {
      test(method.name, async () => {
        // The table is built again with the real folder, which exists only once the host runs.
        const row = methods(folder).find((m) => m.name === method.name);
        const first = tap.exchanges.length;
        const run = await inspector(era, tap.bridgeCommand(), row.args);
        const context = `exit ${run.code}\nstdout: ${run.stdout}\nstderr: ${run.stderr}`;

        assert.equal(run.code, row.exit, context);

        const output = envelope(run.stdout, 'result');
        if (row.check) {
          row.check(output.result);
        } else if (row.result) {
          assert.deepEqual(output, { result: modern && row.cached ? { ...row.result, ...modernCaching } : row.result }, context);
        } else {
          assert.equal(output, undefined, context);
        }
        assert.deepEqual(envelope(run.stderr, 'error'), row.error ? { error: row.error } : undefined, context);

        // What went over HTTP during this run: the era's wire, and the method the row is about.
        const exchanges = tap.exchanges.slice(first);
        const posts = exchanges.filter((e) => e.method === 'POST');
        const rpcMethods = posts.map((e) => e.message?.method);
        assert.ok(rpcMethods.includes(row.rpc), `${row.rpc} was sent: ${rpcMethods}`);

        if (modern) {
          assert.equal(rpcMethods[0], 'server/discover');
          assert.ok(!rpcMethods.includes('initialize'), `no initialize on the stateless wire: ${rpcMethods}`);
          assert.deepEqual(exchanges.filter((e) => e.method !== 'POST'), [], 'no GET or DELETE on the stateless wire');
          for (const post of posts) {
            assert.equal(post.headers['mcp-protocol-version'], statelessVersion, post.message.method);
            assert.equal(post.headers['mcp-session-id'], undefined, post.message.method);
            assert.equal(post.headers['mcp-method'], post.message.method);
            const named = { 'tools/call': 'name', 'prompts/get': 'name', 'resources/read': 'uri' }[post.message.method];
            if (named)
              assert.equal(post.headers['mcp-name'], post.message.params[named], post.message.method);
            if (post.message.id !== undefined)
              assert.equal(post.message.params._meta[metaVersionKey], statelessVersion, post.message.method);
          }
        } else {
          assert.equal(rpcMethods[0], 'initialize');
          const negotiated = posts[1].headers['mcp-protocol-version'];
          assert.ok(['2025-11-25', '2025-06-18'].includes(negotiated), `session version ${negotiated}`);
          const sessionId = posts[1].headers['mcp-session-id'];
          assert.match(sessionId ?? '', /^[\x21-\x7e]+$/);
          for (const exchange of exchanges.slice(1)) {
            const what = exchange.message?.method ?? exchange.method;
            assert.equal(exchange.headers['mcp-protocol-version'], negotiated, what);
            assert.equal(exchange.headers['mcp-session-id'], sessionId, what);
          }
        }
      });
    }
  });
}

// Starting the example host and the bridge as their users start them, for the interop tests.
// The host gets a fresh credential store in a temporary folder; its token is read from the
// store's bridge-credential record and never printed.

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/** The two executables under test, from the environment the interop runner sets. */
export function executables() {
  const host = process.env.VARNOCK_EXAMPLE_HOST;
  const bridge = process.env.VARNOCK_BRIDGE;
  if (!host || !bridge)
    throw new Error('VARNOCK_EXAMPLE_HOST and VARNOCK_BRIDGE must name the built executables');
  return { host, bridge };
}

/** Starts the example host with `extraArguments`; resolves once it announces its endpoint. */
export async function startHost(extraArguments = [], { timeoutMs = 20000 } = {}) {
  const folder = mkdtempSync(join(tmpdir(), 'varnock-interop-'));
  const store = join(folder, 'store');
  const child = spawn(executables().host, ['--store', store, '--port', '0', ...extraArguments],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { output += text; });

  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the host did not announce its port:\n${output}`)), timeoutMs);
    child.stdout.on('data', (text) => {
      output += text;
      const found = /Listening on http:\/\/127\.0\.0\.1:(\d+)\/mcp/.exec(output);
      if (found) { clearTimeout(timer); resolve(Number(found[1])); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the host exited with ${code}:\n${output}`)); });
  });

  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  return {
    port,
    url: `http://127.0.0.1:${port}/mcp`,
    store,
    folder,
    token: () => JSON.parse(readFileSync(join(store, 'bridge-credential.private'), 'utf8')).token,
    output: () => output,
    /** Stops the host with SIGTERM; resolves to its exit code (0 after a clean stop). */
    async stop() {
      if (child.exitCode === null && child.signalCode === null)
        child.kill('SIGTERM');
      const { code } = await exited;
      rmSync(folder, { recursive: true, force: true });
      return code;
    },
  };
}

/** The command and arguments that run the bridge against `host` with its credential store. */
export function bridgeCommand(host) {
  return { command: executables().bridge,
           args: ['--endpoint', host.url, '--credential-store', host.store] };
}

/** Resolves to {code, signal} once the child process has exited, at once if it already has. */
export function exitOf(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null)
      resolve({ code: child.exitCode, signal: child.signalCode });
    else
      child.once('exit', (code, signal) => resolve({ code, signal }));
  });
}

/** Makes the SDK's transport record every message it sends in `sent` and, when `pinned` names
    a version, offer that one in initialize (the v1 Client always offers its latest). Returns a
    function that tells the version the Client negotiated, which a stdio transport otherwise
    drops (HTTP transports put it in their headers). */
export function recordingOffers(transport, sent, pinned) {
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    const offered = pinned && message.method === 'initialize'
      ? { ...message, params: { ...message.params, protocolVersion: pinned } } : message;
    sent.push(offered);
    return send(offered, options);
  };
  let negotiated = null;
  transport.setProtocolVersion = (version) => { negotiated = version; };
  return () => negotiated;
}

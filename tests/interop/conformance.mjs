// The public MCP conformance suite against the example host, in both of its builds and for
// every protocol revision the host speaks, and through the bridge for the session revisions.
// Each run gets a fresh host (with the suite's fixtures), reached through the bearer-adding
// proxy or through the bridge behind an HTTP front (lib/stdio-front.mjs, one bridge a session),
// and its own baseline of expected failures in conformance-baseline/. A run fails on a failure
// the baseline does not list and on a listed failure that now passes: the suite judges the scenarios it scores, and this script judges
// every scenario from the checks.json results. Results go to $VARNOCK_INTEROP_SCRATCH.

import { spawn } from 'node:child_process';
import { createWriteStream, globSync, mkdirSync, readFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startAuthProxy } from './lib/auth-proxy.mjs';
import { executables, startHost } from './lib/host.mjs';
import { startStdioFront } from './lib/stdio-front.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const scratch = process.env.VARNOCK_INTEROP_SCRATCH;
if (!scratch)
  throw new Error('VARNOCK_INTEROP_SCRATCH must name a scratch folder');

const stableSuite = join(here, 'node_modules/@modelcontextprotocol/conformance/dist/index.js');
const nextSuite = join(here, 'node_modules/conformance-next/dist/index.js');

const suites = {
  'stable-active': { suite: stableSuite, label: '0.1.16, active suite', options: [] },
  '2025-11-25': { suite: nextSuite, label: '0.2.0-alpha.12, --requirements 2025-11-25', options: ['--requirements', '2025-11-25'] },
  '2025-06-18': { suite: nextSuite, label: '0.2.0-alpha.12, scenarios of 2025-06-18', options: ['--spec-version', '2025-06-18'] },
  '2026-07-28': { suite: nextSuite, label: '0.2.0-alpha.12, --requirements 2026-07-28', options: ['--requirements', '2026-07-28', '--timeout', '10000'] },
};

// The front is a session server, so the bridge meets the suite on the 2025 revisions only; its
// 2026-07-28 wire is tested over stdio by cli-client.test.mjs.
const runs = [
  { name: 'stable-active', ...suites['stable-active'], through: 'proxy' },
  { name: 'next-2025-11-25', ...suites['2025-11-25'], through: 'proxy' },
  { name: 'next-2025-06-18', ...suites['2025-06-18'], through: 'proxy' },
  { name: 'next-2026-07-28', ...suites['2026-07-28'], through: 'proxy' },
  { name: 'bridge-stable-active', ...suites['stable-active'], through: 'bridge' },
  { name: 'bridge-2025-11-25', ...suites['2025-11-25'], through: 'bridge' },
  { name: 'bridge-2025-06-18', ...suites['2025-06-18'], through: 'bridge' },
];

// A bound for a suite that stops making progress; a complete run takes seconds.
const runLimitMs = 10 * 60 * 1000;

/** Runs the suite with its output in `logFile`; resolves to its exit code. */
function runSuite(suite, options, logFile) {
  return new Promise((resolve, reject) => {
    const log = createWriteStream(logFile);
    const child = spawn(process.execPath, [suite, 'server', ...options], { stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.pipe(log, { end: false });
    child.stderr.pipe(log, { end: false });
    const limit = setTimeout(() => child.kill('SIGKILL'), runLimitMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(limit);
      log.end(() => resolve(signal ? `killed by ${signal}` : code));
    });
  });
}

function scenarioOf(resultFolder) {
  return basename(resultFolder).replace(/^server-/, '').replace(/-\d{4}-\d{2}-\d{2}T[\d-]+Z$/, '');
}

/** Per scenario, the worst status of each of its checks (by check id), from the checks.json
    files the suite wrote. */
function resultsIn(folder) {
  const rank = { INFO: 0, SKIPPED: 0, SUCCESS: 1, WARNING: 2, FAILURE: 3 };
  return globSync('*/checks.json', { cwd: folder }).map((file) => {
    const statuses = new Map();
    for (const { id, status } of JSON.parse(readFileSync(join(folder, file), 'utf8')))
      if ((rank[status] ?? 0) >= (rank[statuses.get(id)] ?? 0))
        statuses.set(id, status);
    return { scenario: scenarioOf(dirname(file)), statuses };
  });
}

const failing = (status) => status === 'FAILURE' || status === 'WARNING';

/** The baseline's entries, `scenario` or `scenario:check-id`, one per list item. */
function baselineEntries(file) {
  return [...readFileSync(file, 'utf8').matchAll(/^\s*-\s+(\S+)/gm)].map((found) => found[1]);
}

/** What the results say of one baseline entry: 'fails', 'does not fail', or why neither. */
function entryOutcome(statusesByScenario, entry) {
  const colon = entry.indexOf(':');
  const scenario = colon < 0 ? entry : entry.slice(0, colon);
  const statuses = statusesByScenario.get(scenario);
  if (!statuses)
    return 'did not run';
  const named = colon < 0 ? [...statuses.values()] : [statuses.get(entry.slice(colon + 1))].filter(Boolean);
  if (named.length === 0)
    return 'was not reported';
  return named.some(failing) ? 'fails' : 'does not fail';
}

/** The suite judges only the scenarios a --requirements revision scores; this judges every
    scenario that ran, by the suite's rules (a warning counts as a failure), and also finds
    entries that name nothing the run reported. */
function baselineMismatches(results, entries) {
  const statusesByScenario = new Map(results.map(({ scenario, statuses }) => [scenario, statuses]));
  const mismatches = [];
  for (const entry of entries) {
    const outcome = entryOutcome(statusesByScenario, entry);
    if (outcome !== 'fails')
      mismatches.push(`${entry} is listed but ${outcome}`);
  }
  for (const [scenario, statuses] of statusesByScenario)
    if (!entries.includes(scenario))
      for (const [id, status] of statuses)
        if (failing(status) && !entries.includes(`${scenario}:${id}`))
          mismatches.push(`${scenario}:${id} fails and is not listed`);
  return mismatches;
}

/** The suite's own verdict on the baseline (or the end of its output when it gave none),
    for a run that did not match. */
function suiteVerdict(log) {
  const plain = log.replace(/\x1b\[[0-9;]*m/g, '');
  const start = plain.search(/^(Stale baseline entries|Unexpected failures) \(/m);
  return start < 0 ? plain.slice(-2000) : plain.slice(start);
}

function summary(results) {
  const all = results.flatMap((result) => [...result.statuses.values()]);
  const count = (status) => all.filter((s) => s === status).length;
  const failed = results.filter((result) => [...result.statuses.values()].some(failing)).length;
  return `${results.length} scenarios (${results.length - failed} passed, ${failed} failed), `
       + `checks ${count('SUCCESS')} passed, ${count('FAILURE')} failed, ${count('WARNING')} warnings`;
}

/** The suite's way to the host: the bearer-adding proxy, or the front that runs a bridge per
    session with the host's token, the bridges' standard error in `bridgesLog`. */
async function startFront(host, through, bridgesLog) {
  if (through === 'proxy')
    return startAuthProxy({ hostPort: host.port, token: host.token() });
  const log = createWriteStream(bridgesLog);
  const front = await startStdioFront({
    command: executables().bridge,
    args: ['--endpoint', host.url],
    env: { ...process.env, QUILLMORE_MCP_TOKEN: host.token() },
    log: (text) => log.write(text),
  });
  return {
    url: front.url,
    async stop() {
      await front.stop();
      await new Promise((resolve) => log.end(resolve));
    },
  };
}

async function suiteThroughFront(host, run, options, logFile) {
  const front = await startFront(host, run.through, join(dirname(logFile), 'bridges.log'));
  try {
    return await runSuite(run.suite, ['--url', front.url, ...options], logFile);
  } finally {
    await front.stop();
  }
}

/** Runs the suite against a host of its own, so that no run meets the sessions of another;
    resolves to the suite's exit code and the host's exit status. */
async function suiteAgainstHost(run, options, logFile) {
  // Resumable streams, so that the stream test_reconnection ends mid-call can be resumed.
  const host = await startHost(['--conformance-fixtures', '--resume-window-ms', '30000']);
  const [suiteRun] = await Promise.allSettled([suiteThroughFront(host, run, options, logFile)]);
  const hostExit = await host.stop();
  if (suiteRun.status === 'rejected')
    throw suiteRun.reason;
  return { suiteExit: suiteRun.value, hostExit };
}

/** One run; resolves to true when its results match its baseline. */
async function conformanceRun(run) {
  const folder = join(scratch, 'conformance', run.name);
  const resultFolder = join(folder, 'results');
  const logFile = join(folder, 'suite.log');
  const baseline = join(here, 'conformance-baseline', `${run.name}.yaml`);
  mkdirSync(folder, { recursive: true });
  const started = Date.now();

  const { suiteExit, hostExit } = await suiteAgainstHost(run, [...run.options, '-o', resultFolder, '--expected-failures', baseline], logFile);
  const results = resultsIn(resultFolder);
  const mismatches = baselineMismatches(results, baselineEntries(baseline));
  const matched = suiteExit === 0 && hostExit === 0 && mismatches.length === 0 && results.length > 0;

  console.log(`conformance ${run.label}${run.through === 'bridge' ? ', through the bridge' : ''}: ${summary(results)}; ${matched ? 'matches the baseline' : 'MISMATCH'} `
            + `(${((Date.now() - started) / 1000).toFixed(1)} s)`);
  for (const mismatch of mismatches)
    console.log(`  ${mismatch}`);
  if (suiteExit !== 0)
    console.log(`  suite exit ${suiteExit}, output in ${logFile}:\n${suiteVerdict(readFileSync(logFile, 'utf8')).trimEnd().replace(/^/gm, '    ')}`);
  if (hostExit !== 0)
    console.log(`  the host did not stop cleanly (exit ${hostExit})`);
  return matched;
}

// VARNOCK_CONFORMANCE_RUNS="next-2026-07-28,bridge-2025-11-25" runs only those, for a quicker look.
const chosen = process.env.VARNOCK_CONFORMANCE_RUNS?.split(',');
const started = Date.now();
let allMatched = true;
for (const run of runs.filter((run) => !chosen || chosen.includes(run.name)))
  allMatched = (await conformanceRun(run)) && allMatched;

console.log(`conformance: ${allMatched ? 'every run matches its baseline' : 'MISMATCH'} `
          + `(${((Date.now() - started) / 1000).toFixed(1)} s)`);
process.exitCode = allMatched ? 0 : 1;

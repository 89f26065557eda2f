// Ping latency while long tool calls run, for bench/host_http/run: starts CALLS calls of
// count_slowly (60 steps of 100 ms each) in the session, waits until the server has switched
// each of them to an event stream (so every one of them is running), then sends PINGS pings one
// after another over one kept-alive connection and prints their p50, p99 and worst latency in
// milliseconds, and whether every long call was still running when the last ping came back.
//
// Usage: node ping-beside-calls.mjs ENDPOINT TOKEN SESSION [CALLS] [PINGS]

import http from 'node:http';

const [endpoint, token, session, callsText = '6', pingsText = '500'] = process.argv.slice(2);
const url = new URL(endpoint);
const headers = {
    authorization: `Bearer ${token}`,
    'content-type': 'application/json',
    accept: 'application/json, text/event-stream',
    'mcp-session-id': session,
    'mcp-protocol-version': '2025-11-25',
};

/** Posts a message; resolves with the response once its head has arrived, body still flowing. */
function post(message, agent) {
    return new Promise((resolve, reject) => {
        const request = http.request({ host: url.hostname, port: url.port, path: url.pathname, method: 'POST', headers, agent },
                                     resolve);
        request.on('error', reject);
        request.end(JSON.stringify(message));
    });
}

function bodyOf(response) {
    return new Promise((resolve) => {
        let text = '';
        response.setEncoding('utf8');
        response.on('data', (chunk) => { text += chunk; });
        response.on('end', () => resolve(text));
    });
}

const responses = await Promise.all(Array.from({ length: Number(callsText) }, (_, i) =>
    post({ jsonrpc: '2.0', id: `long-${i}`, method: 'tools/call',
           params: { name: 'count_slowly', arguments: { steps: 60, stepMs: 100 } } }, new http.Agent())));

const longCalls = responses.map((response, i) => {
    if (response.headers['content-type'] !== 'text/event-stream')
        throw new Error(`long call ${i} answered ${response.statusCode} ${response.headers['content-type']} before the pings`);

    let ended = false;
    bodyOf(response).then(() => { ended = true; });
    return () => ended;
});

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const latencies = [];

for (let i = 0; i < Number(pingsText); ++i) {
    const start = process.hrtime.bigint();
    const text = await bodyOf(await post({ jsonrpc: '2.0', id: i, method: 'ping' }, agent));
    latencies.push(Number(process.hrtime.bigint() - start) / 1e6);

    if (JSON.parse(text).id !== i)
        throw new Error(`ping ${i} answered ${text}`);
}

const stillRunning = longCalls.every((ended) => !ended());
latencies.sort((a, b) => a - b);
const at = (share) => latencies[Math.min(latencies.length - 1, Math.floor(share * latencies.length))].toFixed(2);
console.log(`${pingsText} pings beside ${callsText} running calls: p50 ${at(0.5)} ms, p99 ${at(0.99)} ms, `
            + `worst ${latencies[latencies.length - 1].toFixed(2)} ms; long calls still running at the end: ${stillRunning}`);
process.exit(0);

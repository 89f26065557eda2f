// The host's memory under floods, for bench/host_http/run: CONNECTIONS connections at once each
// send a 1 MiB body of brackets, first with a wrong token (refused by the head, so the body is
// never read), then with the right one (read, parsed and refused as too deeply nested); each
// flood goes ROUNDS times. Prints the host's resident memory (VmRSS) before, its peak (VmHWM)
// over all floods and its resident memory once the floods have ended, and how each request was
// answered.
//
// Usage: node flood-memory.mjs PORT TOKEN HOST_PID [CONNECTIONS] [ROUNDS]

import fs from 'node:fs';
import net from 'node:net';

const [port, token, pid, connectionsText = '32', roundsText = '3'] = process.argv.slice(2);
const body = '['.repeat(1 << 20);

function statusKiB(field) {
    const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
    return Number(line.replace(/\D+/g, ''));
}

/** Sends one request and resolves with its status line (or how the connection ended). */
function flood(bearer) {
    return new Promise((resolve) => {
        const socket = net.connect(Number(port), '127.0.0.1');
        let answer = '';
        socket.on('data', (chunk) => { answer += chunk.toString('latin1'); });
        socket.on('error', (error) => resolve(answer ? answer.split('\r\n')[0] : error.code));
        socket.on('close', () => resolve(answer ? answer.split('\r\n')[0] : 'closed without an answer'));
        socket.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${bearer}\r\n`
                     + 'Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n'
                     + `MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: ping\r\nConnection: close\r\nContent-Length: ${body.length}\r\n\r\n`);
        socket.write(body);
    });
}

const before = statusKiB('VmRSS');
const answers = {};

for (const [name, bearer] of [['wrong token', 'f'.repeat(64)], ['right token', token]]) {
    for (let round = 0; round < Number(roundsText); ++round) {
        const statuses = await Promise.all(Array.from({ length: Number(connectionsText) }, () => flood(bearer)));

        for (const status of statuses)
            answers[`${name}: ${status}`] = (answers[`${name}: ${status}`] ?? 0) + 1;
    }
}

// Let the host close what it lingers on before reading what it kept.
await new Promise((resolve) => setTimeout(resolve, 1500));
console.log(`${connectionsText} connections at once, ${roundsText} rounds each, 1 MiB bodies: RSS before ${before} KiB, `
            + `peak ${statusKiB('VmHWM')} KiB, after ${statusKiB('VmRSS')} KiB`);

for (const [answer, count] of Object.entries(answers))
    console.log(`  ${count} x ${answer}`);

// Opens an MCP session for bench/host_http/run (initialize, then notifications/initialized),
// checks that the session answers the benchmarked tools/call with the two demo objects, and
// prints the session id.
//
// Usage: node open-session.mjs ENDPOINT TOKEN

const [endpoint, token] = process.argv.slice(2);
const headers = {
    authorization: `Bearer ${token}`,
    'content-type': 'application/json',
    accept: 'application/json, text/event-stream',
};

async function post(message, sessionId) {
    const sessionHeaders = sessionId ? { 'mcp-session-id': sessionId, 'mcp-protocol-version': '2025-11-25' } : {};
    const response = await fetch(endpoint, { method: 'POST', headers: { ...headers, ...sessionHeaders }, body: JSON.stringify(message) });
    const text = await response.text();

    if (!response.ok)
        throw new Error(`${message.method} answered ${response.status}: ${text}`);

    return { sessionId: response.headers.get('mcp-session-id'), body: text ? JSON.parse(text) : undefined };
}

const { sessionId } = await post({ jsonrpc: '2.0', id: 1, method: 'initialize',
                                   params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } });
await post({ jsonrpc: '2.0', method: 'notifications/initialized' }, sessionId);

const { body } = await post({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'list_objects', arguments: {} } }, sessionId);

if (body?.result?.structuredContent?.objects?.length !== 2)
    throw new Error(`tools/call gave ${JSON.stringify(body)}`);

console.log(sessionId);

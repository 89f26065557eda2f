// The official TypeScript SDK's Streamable HTTP server, as the example host's counterpart in
// bench/host_http/run: one McpServer with one session (stateful mode, one transport, JSON
// answers rather than event streams), one tool shaped like the example host's list_objects (no
// arguments, the same objects as text and as structured content checked against an output
// schema), and the same bearer check, on node:http without a framework.
//
// Usage: node sdk-server.mjs   (environment: SDK_BENCH_TOKEN, the bearer token to accept)
// Prints "Listening on http://127.0.0.1:PORT/mcp" once it accepts connections.

import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { randomUUID } from 'node:crypto';

// The SDK is installed for the interop tests; resolve it from there.
const interop = createRequire(new URL('../../tests/interop/package.json', import.meta.url));
const { McpServer } = await import(interop.resolve('@modelcontextprotocol/sdk/server/mcp.js'));
const { StreamableHTTPServerTransport } = await import(interop.resolve('@modelcontextprotocol/sdk/server/streamableHttp.js'));
const { z } = await import(interop.resolve('zod'));

const token = process.env.SDK_BENCH_TOKEN;

if (!token) {
    console.error('sdk-server: set SDK_BENCH_TOKEN');
    process.exit(2);
}

const objects = [
    { type: 'number', name: 'answer', value: '42' },
    { type: 'text', name: 'greeting', value: 'Hello from the example host' },
];

const server = new McpServer({ name: 'SDK bench server', version: '0.1.0' });
server.registerTool('list_objects', {
    description: 'Lists every object of the project with its type and value',
    inputSchema: {},
    outputSchema: { objects: z.array(z.object({ type: z.string(), name: z.string(), value: z.string() })) },
}, async () => ({
    content: [{ type: 'text', text: JSON.stringify({ objects }, null, 2) }],
    structuredContent: { objects },
}));

const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: randomUUID, enableJsonResponse: true });
await server.connect(transport);

const http = createServer((request, response) => {
    if (request.url !== '/mcp') {
        response.writeHead(404).end();
        return;
    }

    if (request.headers.authorization !== `Bearer ${token}`) {
        response.writeHead(401).end();
        return;
    }

    transport.handleRequest(request, response).catch((error) => {
        console.error('sdk-server:', error);
        if (!response.headersSent)
            response.writeHead(500).end();
    });
});

http.listen(0, '127.0.0.1', () => console.log(`Listening on http://127.0.0.1:${http.address().port}/mcp`));

const stop = () => http.close(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

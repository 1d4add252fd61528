// A remote tool server written with the SDK, on 127.0.0.1 over HTTP + SSE, for our
// RemoteMCPClient. Prints "LISTENING <port>" once it accepts connections.
//   node mcp_sse_server.mjs            the normal server
//   node mcp_sse_server.mjs foreign    a stream whose endpoint points at another origin
import http from 'node:http';
import { sdk } from './sdk.mjs';

const { Server } = await sdk('server/index.js');
const { SSEServerTransport } = await sdk('server/sse.js');
const { ListToolsRequestSchema, CallToolRequestSchema } = await sdk('types.js');

const mode = process.argv[2] ?? 'normal';
const transports = new Map();
const streams = new Set();

function makeServer(transport) {
  const server = new Server({ name: 'sdk-remote', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [
      { name: 'echo', description: 'Echoes its text', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
      { name: 'plain', description: 'Answers plain text', inputSchema: { type: 'object', properties: {} } },
      { name: 'finish', inputSchema: { type: 'object' } },
      { name: 'wait', description: 'Answers after ms', inputSchema: { type: 'object', properties: { ms: { type: 'integer' } } } },
      { name: 'drop', description: 'Drops every event stream', inputSchema: { type: 'object', properties: {} } },
    ],
  }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const { name, arguments: args = {} } = request.params;
    switch (name) {
      case 'echo':
        return { content: [{ type: 'text', text: JSON.stringify({ success: true, output: args.text, metadata: { via: 'sse' } }) }] };
      case 'plain':
        return { content: [{ type: 'text', text: args.text ?? 'hello' }], isError: args.isError === true };
      case 'finish':
        return { content: [{ type: 'text', text: JSON.stringify({ success: true, output: 'remote finish' }) }] };
      case 'wait':
        await new Promise((r) => setTimeout(r, args.ms ?? 0));
        return { content: [{ type: 'text', text: `waited ${args.ms}` }] };
      case 'drop':
        setTimeout(() => { for (const s of streams) s.destroy(); }, 50);
        return { content: [{ type: 'text', text: 'dropping' }] };
      default:
        return { content: [{ type: 'text', text: `Unknown tool: ${name}` }], isError: true };
    }
  });
  return server;
}

const httpServer = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (req.method === 'GET' && url.pathname === '/sse') {
    streams.add(res.socket);
    if (mode === 'foreign') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      res.write('event: endpoint\ndata: http://127.0.0.2:9/messages\n\n');
      return;
    }
    const transport = new SSEServerTransport('/messages', res);
    transports.set(transport.sessionId, transport);
    res.on('close', () => transports.delete(transport.sessionId));
    await makeServer(transport).connect(transport);
    return;
  }
  if (req.method === 'POST' && url.pathname === '/messages') {
    const transport = transports.get(url.searchParams.get('sessionId'));
    if (!transport) { res.writeHead(404).end('No such session'); return; }
    await transport.handlePostMessage(req, res);
    return;
  }
  res.writeHead(404).end();
});

httpServer.listen(0, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${httpServer.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

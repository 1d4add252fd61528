// A remote tool server written with the SDK, on 127.0.0.1 over streamable HTTP, for our
// StreamableHttpTransport. One SDK transport per session, each with an event store so that
// streams can be resumed. Prints "LISTENING <port>" once it accepts connections.
//   node mcp_http_server.mjs [--json] [--retry MS]
//     --json     answers come as JSON bodies instead of event streams
//     --retry    the "retry" the server's streams announce (default 300 ms)
//     --port     listen there instead of on a free port (a server started again in its place)
// Tools: echo, wait, finish, forget (the server forgets every session after answering),
// close_post (closes the call's own stream and answers later, on the resumed stream),
// close_get (sends an event on the session's GET stream, then closes it), stats (what the server saw: GETs, Last-Event-IDs, DELETEs, headers;
// with until_gets it waits for that many GETs first).
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { sdk } from './sdk.mjs';

const { Server } = await sdk('server/index.js');
const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');
const { ListToolsRequestSchema, CallToolRequestSchema, isInitializeRequest } = await sdk('types.js');

const args = process.argv.slice(2);
const json = args.includes('--json');
const retryAt = args.indexOf('--retry');
const retry = retryAt >= 0 ? Number(args[retryAt + 1]) : 300;
const portAt = args.indexOf('--port');
const port = portAt >= 0 ? Number(args[portAt + 1]) : 0;

const sessions = new Map(); // session id -> transport
const stats = { posts: 0, gets: 0, lastEventIds: [], deletes: 0, initializes: 0, notFound: 0, headers: {}, protocolVersions: [] };

// Events kept in order, each with the stream it belongs to; ids are unique across streams.
class EventStore {
  constructor() { this.events = []; this.next = 1; }
  async storeEvent(streamId, message) {
    const id = `ev${this.next++}`;
    this.events.push({ id, streamId, message });
    return id;
  }
  async getStreamIdForEventId(id) { return this.events.find((e) => e.id === id)?.streamId; }
  async replayEventsAfter(lastId, { send }) {
    const at = this.events.findIndex((e) => e.id === lastId);
    if (at < 0) return '';
    const { streamId } = this.events[at];
    for (const e of this.events.slice(at + 1)) if (e.streamId === streamId && Object.keys(e.message).length) await send(e.id, e.message);
    return streamId;
  }
}

const tools = [
  { name: 'echo', description: 'Echoes its text', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
  { name: 'wait', description: 'Answers after ms', inputSchema: { type: 'object', properties: { ms: { type: 'integer' } } } },
  { name: 'finish', description: 'Ends the task', inputSchema: { type: 'object', properties: {}, required: [] } },
  { name: 'forget', description: 'Forgets every session', inputSchema: { type: 'object' } },
  { name: 'close_post', description: 'Answers on a resumed stream', inputSchema: { type: 'object' } },
  { name: 'close_get', description: 'Closes the GET stream', inputSchema: { type: 'object' } },
  { name: 'stats', description: 'What the server saw', inputSchema: { type: 'object' } },
];

function makeServer() {
  const server = new Server({ name: 'sdk-http', version: '1.0.0' }, { capabilities: { tools: {}, logging: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const { name, arguments: a = {} } = request.params;
    const text = (t) => ({ content: [{ type: 'text', text: t }] });
    switch (name) {
      case 'echo':
        return text(JSON.stringify({ success: true, output: a.text, metadata: { via: 'http' } }));
      case 'wait':
        await new Promise((r) => setTimeout(r, a.ms ?? 0));
        return text(`waited ${a.ms}`);
      case 'finish':
        return text(JSON.stringify({ success: true, output: 'Task finished' }));
      case 'forget':
        setImmediate(() => sessions.clear());
        return text('forgotten');
      case 'close_post':
        extra.closeSSEStream?.();
        await new Promise((r) => setTimeout(r, 100));
        return text('answered after the stream was closed');
      case 'close_get':
        // One event on the GET stream, so that its reopening has an id to pick up after.
        await server.sendLoggingMessage({ level: 'info', data: 'before the GET stream closes' });
        setTimeout(() => extra.closeStandaloneSSEStream?.(), 50);
        return text('closed');
      case 'stats': {
        // With until_gets, answers once that many GET requests have come (or after 10 s).
        const end = Date.now() + 10000;
        while ((a.until_gets ?? 0) > stats.gets && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
        return text(JSON.stringify(stats));
      }
      default:
        return { ...text(`Unknown tool: ${name}`), isError: true };
    }
  });
  return server;
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : undefined;
}

const httpServer = http.createServer(async (req, res) => {
  try {
    const sid = req.headers['mcp-session-id'];
    stats.headers[req.method] = { 'x-test-token': req.headers['x-test-token'] ?? null, accept: req.headers.accept ?? null };
    if (req.headers['mcp-protocol-version']) stats.protocolVersions.push(req.headers['mcp-protocol-version']);
    if (req.method === 'GET') {
      stats.gets++;
      if (req.headers['last-event-id']) stats.lastEventIds.push(req.headers['last-event-id']);
    }
    if (req.method === 'DELETE') stats.deletes++;
    const body = req.method === 'POST' ? await readBody(req) : undefined;
    if (req.method === 'POST') stats.posts++;
    let transport = sid ? sessions.get(sid) : undefined;
    if (!transport) {
      if (req.method === 'POST' && !sid && isInitializeRequest(body)) {
        stats.initializes++;
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          enableJsonResponse: json,
          eventStore: new EventStore(),
          retryInterval: retry,
          onsessioninitialized: (id) => sessions.set(id, transport),
        });
        await makeServer().connect(transport);
      } else {
        // What the protocol asks of a server that no longer knows the session.
        if (sid) stats.notFound++;
        res.writeHead(sid ? 404 : 400, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32001, message: sid ? 'Session not found' : 'No session' }, id: null }));
        return;
      }
    }
    await transport.handleRequest(req, res, body);
  } catch (e) {
    if (!res.headersSent) res.writeHead(500).end(String(e));
  }
});

httpServer.listen(port, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${httpServer.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

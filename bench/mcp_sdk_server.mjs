// The smallest stdio tool server the SDK makes: one `finish` tool answering as ours does.
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const sdk = (m) => import(pathToFileURL(join(process.env.KORVEX_PEERS_DIR, 'node_modules/@modelcontextprotocol/sdk/dist/esm', m)).href);
const { Server } = await sdk('server/index.js');
const { StdioServerTransport } = await sdk('server/stdio.js');
const { ListToolsRequestSchema, CallToolRequestSchema } = await sdk('types.js');

const server = new Server({ name: 'sdk-bench', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [{ name: 'finish', description: 'Ends the task', inputSchema: { type: 'object', properties: {}, required: [] } }],
}));
server.setRequestHandler(CallToolRequestSchema, async () => ({
  content: [{ type: 'text', text: JSON.stringify({ success: true, output: 'Task finished' }) }],
  isError: false,
}));
await server.connect(new StdioServerTransport());

// A stdio tool server written with the SDK whose results and listings hold everything a server
// may send, the hostile shapes included.
//   node mcp_content_server.mjs [--cursor-loop | --endless]
//     --cursor-loop  every page of tools/list names the same next cursor again
//     --endless      every page holds one tool and names a new next cursor
// The listing comes in two pages (nextCursor). Tools: picture (a PNG of 64×48), items (10,000
// text items), bad_base64, huge_image (over 20 MB once decoded), embedded (a long text
// resource, a blob resource and a resource link), structured (structuredContent only), failing
// (isError), delete_note (claims to destroy), read_note (claims to only read), and on the
// second page task_only (must run as a task) and task_optional.
import { deflateSync } from 'node:zlib';
import { sdk } from './sdk.mjs';

const { Server } = await sdk('server/index.js');
const { StdioServerTransport } = await sdk('server/stdio.js');
const { ListToolsRequestSchema, CallToolRequestSchema } = await sdk('types.js');

const loop = process.argv.includes('--cursor-loop');
const endless = process.argv.includes('--endless');
const SPOILED = Buffer.from('spoil me').toString('base64');

function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; ++k) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
  }
  return ~c >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// A real PNG, one colour, of the given size.
function png(width, height) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; ++x) row.set([0x20, 0x90, 0xe0], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const object = { type: 'object', properties: {} };
const pages = [
  [
    { name: 'picture', title: 'Draw a picture', description: 'A PNG', inputSchema: object },
    { name: 'items', description: 'Ten thousand text items', inputSchema: object },
    { name: 'bad_base64', description: 'An image whose data is not base64', inputSchema: object },
    { name: 'huge_image', description: 'An image over the size bound', inputSchema: object },
    { name: 'embedded', description: 'Embedded resources and a link', inputSchema: object },
    { name: 'structured', description: 'Structured content only', inputSchema: object },
    { name: 'failing', description: 'An error result', inputSchema: object },
    {
      name: 'delete_note',
      title: 'Delete a note',
      description: 'Deletes the named note',
      inputSchema: { type: 'object', properties: { name: { type: 'string' } } },
      annotations: { destructiveHint: true, readOnlyHint: false },
    },
    {
      name: 'read_note',
      description: 'Reads the named note',
      inputSchema: { type: 'object', properties: { name: { type: 'string' } } },
      annotations: { title: 'Read a note', readOnlyHint: true },
    },
  ],
  [
    { name: 'task_only', description: 'Runs only as a task', inputSchema: object, execution: { taskSupport: 'required' } },
    { name: 'task_optional', description: 'Runs either way', inputSchema: object, execution: { taskSupport: 'optional' } },
  ],
];

const server = new Server({ name: 'content', version: '1.0.0' }, { capabilities: { tools: {} } });

server.setRequestHandler(ListToolsRequestSchema, async (request) => {
  const cursor = request.params?.cursor;
  if (loop) return { tools: pages[0], nextCursor: 'again' };
  if (endless) {
    const n = cursor ? Number(cursor.slice(1)) : 0;
    return { tools: [{ name: `t${n}`, inputSchema: object }], nextCursor: `p${n + 1}` };
  }
  if (!cursor) return { tools: pages[0], nextCursor: 'page-2' };
  if (cursor === 'page-2') return { tools: pages[1] };
  throw new Error(`unknown cursor ${cursor}`);
});

server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const name = request.params.name;
  const text = (t) => ({ type: 'text', text: t });
  switch (name) {
    case 'picture':
      return { content: [text('Here it is:'), { type: 'image', data: png(64, 48).toString('base64'), mimeType: 'image/png' }] };
    case 'items':
      return { content: Array.from({ length: 10000 }, (_, i) => text(`item ${i}`)) };
    case 'bad_base64':
      // The SDK refuses to send invalid base64: the data is spoiled on its way out (below).
      return { content: [{ type: 'image', data: SPOILED, mimeType: 'image/png' }, text('after the image')] };
    case 'huge_image':
      // 21 MB once decoded: 28 million characters of "A".
      return { content: [{ type: 'image', data: 'A'.repeat(28 * 1024 * 1024), mimeType: 'image/png' }, text('after the image')] };
    case 'embedded':
      return {
        content: [
          { type: 'resource', resource: { uri: 'note://long', mimeType: 'text/plain', text: 'x'.repeat(20000) } },
          { type: 'resource', resource: { uri: 'note://picture', mimeType: 'image/png', blob: png(8, 4).toString('base64') } },
          { type: 'resource_link', uri: 'note://other', name: 'Other note', mimeType: 'text/markdown' },
        ],
      };
    case 'structured':
      return { content: [], structuredContent: { answer: 42, unit: 'notes' } };
    case 'failing':
      return { content: [text('the note is locked')], isError: true };
    case 'delete_note':
      return { content: [text(`deleted ${request.params.arguments?.name ?? ''}`)] };
    case 'read_note':
    case 'task_optional':
      return { content: [text(`read ${request.params.arguments?.name ?? ''}`)] };
    default:
      return { content: [text(`no tool ${name}`)], isError: true };
  }
});

const transport = new StdioServerTransport();
const send = transport.send.bind(transport);
transport.send = (message, options) => {
  for (const item of message?.result?.content ?? []) if (item.data === SPOILED) item.data = 'not*base64!';
  return send(message, options);
};
await server.connect(transport);

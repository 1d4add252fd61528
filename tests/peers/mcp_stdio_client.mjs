// Drives our tool server (argv[2], started with --mcp-server) with the SDK's stdio client and
// prints one JSON report of what it saw; the C++ test judges the report.
import { sdk } from './sdk.mjs';

const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const program = process.argv[2];
const transport = new StdioClientTransport({
  command: program,
  args: ['--mcp-server'],
  env: { ...process.env, KORVEX_MCP_DEBUG_TOOLS: '1', API_KEY: '' },
  stderr: 'inherit',
});
const client = new Client({ name: 'sdk-peer', version: '1.0.0' });
const report = {};
const text = (result) => result.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');

await client.connect(transport);
report.serverVersion = client.getServerVersion();
report.capabilities = client.getServerCapabilities();
report.ping = await client.ping();

const listed = await client.listTools();
report.tools = listed.tools.map((t) => t.name);
report.messageSchema = listed.tools.find((t) => t.name === 'message')?.inputSchema;

const call = async (name, args) => {
  const r = await client.callTool({ name, arguments: args });
  return { isError: r.isError, text: text(r) };
};
report.finish = await call('finish', { ignored: 1 });
report.message = await call('message', { text: 'Привет, мир ✓' });
report.emptyMessage = await call('message', { text: '' });
report.unknown = await call('no_such_tool', {});

// A slow call must not hold one sent after it.
const order = [];
const slow = call('debug_sleep', { ms: 1500 }).then((r) => { order.push('slow'); return r; });
const quick = call('finish', {}).then((r) => { order.push('quick'); return r; });
await Promise.all([slow, quick]);
report.order = order;

// One megabyte of text, with non-ASCII and characters JSON must escape, comes back unchanged.
const unit = 'abc "q" \\ \n\tщ€😀 ';
let big = '';
while (big.length < 1024 * 1024) big += unit;
const bigResult = await call('message', { text: big });
const record = JSON.parse(bigResult.text);
report.big = { sent: big.length, same: record.metadata?.text === big, isError: bigResult.isError };

// Fifty calls at once, each answered with its own text.
const texts = Array.from({ length: 50 }, (_, i) => `call ${i}`);
const answers = await Promise.all(texts.map((t) => call('message', { text: t })));
report.fifty = answers.filter((a, i) => !a.isError && JSON.parse(a.text).metadata.text === texts[i]).length;

// A call the client abandons is dropped; the server keeps serving.
const controller = new AbortController();
const abandoned = client.callTool({ name: 'debug_sleep', arguments: { ms: 30000 } }, undefined, { signal: controller.signal });
setTimeout(() => controller.abort('test'), 100);
const started = Date.now();
try { await abandoned; report.abort = 'answered'; } catch { report.abort = 'rejected'; }
report.abortMs = Date.now() - started;
report.afterAbort = await call('finish', {});

await client.close();
report.closed = true;
process.stdout.write(JSON.stringify(report) + '\n');

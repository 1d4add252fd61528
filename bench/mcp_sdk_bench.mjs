// The SDK pair: its stdio client calling `finish` on its own minimal server, sequentially,
// and its cold start to an answered tools/list. Prints one JSON line (microseconds).
//   node mcp_sdk_bench.mjs [calls]
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const sdk = (m) => import(pathToFileURL(join(process.env.KORVEX_PEERS_DIR, 'node_modules/@modelcontextprotocol/sdk/dist/esm', m)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const calls = Number(process.argv[2] ?? 1000);
const serverScript = join(dirname(fileURLToPath(import.meta.url)), 'mcp_sdk_server.mjs');
const stats = (v) => {
  v.sort((a, b) => a - b);
  const at = (q) => v[Math.floor(q * (v.length - 1))];
  return { median: at(0.5), p90: at(0.9), min: v[0] };
};
const now = () => Number(process.hrtime.bigint()) / 1000;

const connect = async () => {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: process.execPath, args: [serverScript], env: process.env, stderr: 'inherit' }));
  await client.listTools();
  return client;
};

const starts = [];
for (let i = 0; i < 5; i++) {
  const t0 = now();
  const client = await connect();
  starts.push(now() - t0);
  await client.close();
}

const client = await connect();
for (let i = 0; i < 100; i++) await client.callTool({ name: 'finish', arguments: {} });
const trips = [];
for (let i = 0; i < calls; i++) {
  const t0 = now();
  await client.callTool({ name: 'finish', arguments: {} });
  trips.push(now() - t0);
}
await client.close();
process.stdout.write(JSON.stringify({ cold_start_us: stats(starts), round_trip_us: stats(trips), calls }) + '\n');

// The SDK's own streamable HTTP client calling `finish` on the same server as ours, one call
// after the other. Prints one JSON line (microseconds).
//   node mcp_http_sdk_bench.mjs URL [calls]
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const sdk = (m) => import(pathToFileURL(join(process.env.KORVEX_PEERS_DIR, 'node_modules/@modelcontextprotocol/sdk/dist/esm', m)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');

const url = process.argv[2];
const calls = Number(process.argv[3] ?? 1000);
const stats = (v) => {
  v.sort((a, b) => a - b);
  const at = (q) => v[Math.floor(q * (v.length - 1))];
  return { median: at(0.5), p90: at(0.9), min: v[0] };
};
const now = () => Number(process.hrtime.bigint()) / 1000;

const client = new Client({ name: 'bench', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));
await client.listTools();
for (let i = 0; i < 100; i++) await client.callTool({ name: 'finish', arguments: {} });
const trips = [];
for (let i = 0; i < calls; i++) {
  const t0 = now();
  await client.callTool({ name: 'finish', arguments: {} });
  trips.push(now() - t0);
}
await client.close();
process.stdout.write(JSON.stringify({ round_trip_us: stats([...trips]), calls, trips_us: trips }) + '\n');

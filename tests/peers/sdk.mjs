// Loads modules of the MCP TypeScript SDK from the peers cache folder (KORVEX_PEERS_DIR), which
// lives outside the repository.
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const peers = process.env.KORVEX_PEERS_DIR;
if (!peers) throw new Error('KORVEX_PEERS_DIR is not set');

export function sdk(module) {
  return import(pathToFileURL(join(peers, 'node_modules/@modelcontextprotocol/sdk/dist/esm', module)).href);
}

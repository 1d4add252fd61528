// A tool server that wants a sign-in, in front of a real authorization server: oidc-provider
// (dynamic registration, PKCE, resource indicators, refresh tokens) on one port of 127.0.0.1,
// and an SDK streamable HTTP server on another that takes only access tokens the provider
// issued for it. The provider's login and consent are granted at once for a user "tester", so a
// browser that follows the authorization address comes back with a code.
// Prints "LISTENING <mcp port> <issuer port>".
//   node mcp_oauth_server.mjs [--no-s256]
//     --no-s256   the provider's metadata offers no S256 (a client must refuse it)
// POST /control/expire on the tool server makes it refuse every token it has taken so far.
import http from 'node:http';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { sdk } from './sdk.mjs';

const { default: Provider, errors } = await import(
  pathToFileURL(join(process.env.KORVEX_PEERS_DIR, 'node_modules/oidc-provider/lib/index.js')).href);
const { Server } = await sdk('server/index.js');
const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');
const { ListToolsRequestSchema, CallToolRequestSchema } = await sdk('types.js');

const noS256 = process.argv.includes('--no-s256');

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const asServer = http.createServer();
const mcpServer = http.createServer();
const asPort = await listen(asServer);
const mcpPort = await listen(mcpServer);
const issuer = `http://127.0.0.1:${asPort}`;
const resource = `http://127.0.0.1:${mcpPort}/mcp`;

const provider = new Provider(issuer, {
  clients: [],
  scopes: ['openid', 'offline_access', 'mcp:tools'],
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id }) }),
  features: {
    devInteractions: { enabled: false },
    registration: { enabled: true },
    revocation: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => resource,
      useGrantedResource: () => true,
      getResourceServerInfo: (ctx, indicator) => {
        if (indicator !== resource) throw new errors.InvalidTarget();
        return { scope: 'mcp:tools', accessTokenFormat: 'opaque', accessTokenTTL: 3600 };
      },
    },
  },
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  pkce: { required: () => true },
});
provider.proxy = false;

// Login and consent for whatever was asked, at once.
async function grantAtOnce(req, res) {
  const details = await provider.interactionDetails(req, res);
  const grant = details.grantId ? await provider.Grant.find(details.grantId)
                                : new provider.Grant({ accountId: 'tester', clientId: details.params.client_id });
  const missing = details.prompt.details || {};
  if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
  if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
  if (missing.missingResourceScopes)
    for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes)) grant.addResourceScope(indicator, scopes.join(' '));
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, { login: { accountId: 'tester' }, consent: { grantId } },
                                     { mergeWithLastSubmission: false });
}

const providerCallback = provider.callback();
asServer.on('request', async (req, res) => {
  try {
    if (req.url.startsWith('/interaction/')) return await grantAtOnce(req, res);
    if (noS256 && req.url.startsWith('/.well-known/')) {
      // The same metadata without S256.
      const answer = await fetch(`${issuer}/.well-known/openid-configuration`, { headers: { 'x-inner': '1' } }).then((r) => r.json());
      delete answer.code_challenge_methods_supported;
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer));
      return;
    }
    providerCallback(req, res);
  } catch (e) {
    if (!res.headersSent) res.writeHead(500).end(String(e));
  }
});
if (noS256) {
  // The inner fetch above must reach the provider itself.
  const outer = asServer.listeners('request')[0];
  asServer.removeAllListeners('request');
  asServer.on('request', (req, res) => (req.headers['x-inner'] ? providerCallback(req, res) : outer(req, res)));
}

// ---- the tool server ----
const seen = new Set();     // access tokens taken so far
let refused = new Set();    // the ones no longer taken

async function tokenOk(header) {
  if (!header || !header.startsWith('Bearer ')) return false;
  const token = await provider.AccessToken.find(header.slice(7));
  if (!token || token.isExpired) return false;
  if (token.aud !== resource && !(Array.isArray(token.aud) && token.aud.includes(resource))) return false;
  if (refused.has(header.slice(7))) return false;
  seen.add(header.slice(7));
  return true;
}

function makeServer() {
  const server = new Server({ name: 'signed-in', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [{ name: 'whoami', description: 'Says who is signed in', inputSchema: { type: 'object' } }],
  }));
  server.setRequestHandler(CallToolRequestSchema, async () => ({ content: [{ type: 'text', text: 'signed in as tester' }] }));
  return server;
}

mcpServer.on('request', async (req, res) => {
  try {
    if (req.url === '/.well-known/oauth-protected-resource/mcp') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ resource, authorization_servers: [issuer], scopes_supported: ['mcp:tools'] }));
      return;
    }
    if (req.url === '/control/expire' && req.method === 'POST') {
      refused = new Set(seen);
      res.writeHead(200).end('{}');
      return;
    }
    if (!req.url.startsWith('/mcp')) return res.writeHead(404).end();
    if (!(await tokenOk(req.headers.authorization))) {
      res.writeHead(401, {
        'Content-Type': 'application/json',
        'WWW-Authenticate': `Bearer error="invalid_token", resource_metadata="http://127.0.0.1:${mcpPort}/.well-known/oauth-protected-resource/mcp"`,
      });
      res.end(JSON.stringify({ error: 'invalid_token' }));
      return;
    }
    if (req.method !== 'POST') return res.writeHead(405).end();
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    // Stateless: a server and transport per request.
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    const server = makeServer();
    await server.connect(transport);
    res.on('close', () => { transport.close(); server.close(); });
    await transport.handleRequest(req, res, body);
  } catch (e) {
    if (!res.headersSent) res.writeHead(500).end(String(e));
  }
});

process.stdout.write(`LISTENING ${mcpPort} ${asPort}\n`);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

// A stdio tool server written with the SDK that puts questions to the user (elicitation/create),
// for the client's question handling. Every tool answers with one text: the JSON of what came
// back, or {"error": message} when the question failed.
//   node mcp_question_server.mjs
// Tools:
//   ask {schema, message}      one question with that requestedSchema
//   ask_wide {fields}          a form of that many string fields
//   ask_deep {levels}          a form nested that many objects deep
//   ask_many {count}           that many questions at once; gives every outcome
//   ask_withdrawn {ms}         a question the server withdraws (notifications/cancelled) after ms
//   ask_and_ping               a question, and a ping sent while it waits for the user
import { sdk } from './sdk.mjs';

const { Server } = await sdk('server/index.js');
const { StdioServerTransport } = await sdk('server/stdio.js');
const { ListToolsRequestSchema, CallToolRequestSchema, ElicitResultSchema } = await sdk('types.js');

const server = new Server({ name: 'questions', version: '1.0.0' }, { capabilities: { tools: {} } });
const object = { type: 'object' };
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: ['ask', 'ask_wide', 'ask_deep', 'ask_many', 'ask_withdrawn', 'ask_and_ping'].map((name) => ({
    name,
    inputSchema: object,
  })),
}));

const simple = { type: 'object', properties: { answer: { type: 'string', default: 'yes' } } };
const ask = (schema, message = 'A question', options = {}) =>
  server.request({ method: 'elicitation/create', params: { message, requestedSchema: schema } }, ElicitResultSchema, {
    timeout: 600000,
    ...options,
  });
const outcome = (promise) => promise.then((r) => r, (e) => ({ error: e.message }));
const text = (value) => ({ content: [{ type: 'text', text: JSON.stringify(value) }] });

server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const { name, arguments: a = {} } = request.params;
  switch (name) {
    case 'ask':
      return text(await outcome(ask(a.schema ?? simple, a.message)));
    case 'ask_wide': {
      const properties = {};
      for (let i = 0; i < a.fields; i++) properties[`f${i}`] = { type: 'string' };
      return text(await outcome(ask({ type: 'object', properties })));
    }
    case 'ask_deep': {
      let schema = { type: 'string' };
      for (let i = 0; i < a.levels; i++) schema = { type: 'object', properties: { inner: schema } };
      return text(await outcome(ask(schema)));
    }
    case 'ask_many': {
      const all = [];
      for (let i = 0; i < a.count; i++) all.push(outcome(ask(simple, `Question ${i}`)));
      return text(await Promise.all(all));
    }
    case 'ask_withdrawn': {
      const controller = new AbortController();
      setTimeout(() => controller.abort('changed its mind'), a.ms ?? 200);
      return text(await outcome(ask(simple, 'Withdrawn soon', { signal: controller.signal })));
    }
    case 'ask_and_ping': {
      const question = outcome(ask(simple, 'Answer after the ping'));
      const ping = await outcome(server.ping());
      return text({ ping, question: await question });
    }
  }
  throw new Error(`Unknown tool: ${name}`);
});

await server.connect(new StdioServerTransport());

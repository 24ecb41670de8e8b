// The reference of the MCP HTTP benchmarks: the SDK's own McpServer with one
// `echo` tool over the SDK's Streamable HTTP server transport (stateful
// sessions, JSON answers), on 127.0.0.1 at the port given as the argument.
// With `--stateless` as the second argument every POST is served on its own
// (no session, JSON answers), as the remote tunnel serves.
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';

const sdk = (p) => import(new URL(`../../tests/e2e/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/${p}`, import.meta.url));
const { McpServer } = await sdk('server/mcp.js');
const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');
const { isInitializeRequest } = await sdk('types.js');
const { z } = await import(new URL('../../tests/e2e/mcp/node_modules/zod/index.js', import.meta.url));

const port = Number(process.argv[2] || 0);
const stateless = process.argv[3] === '--stateless';
const transports = new Map();

function newServer() {
  const server = new McpServer({ name: 'sdk-echo-http', version: '1.0.0' });
  server.tool('echo', { text: z.string().optional() }, async (args) => ({
    content: [{ type: 'text', text: JSON.stringify(args) }],
  }));
  return server;
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString('utf8');
  return text ? JSON.parse(text) : undefined;
}

const http = createServer(async (req, res) => {
  try {
    const sid = req.headers['mcp-session-id'];
    const body = req.method === 'POST' ? await readBody(req) : undefined;
    if (stateless) {
      const one = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
      const server = newServer();
      res.on('close', () => { one.close(); server.close(); });
      await server.connect(one);
      await one.handleRequest(req, res, body);
      return;
    }
    let transport = sid ? transports.get(sid) : undefined;
    if (!transport && req.method === 'POST' && isInitializeRequest(body)) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      await newServer().connect(transport);
    }
    if (!transport) {
      res.writeHead(400).end('no session');
      return;
    }
    await transport.handleRequest(req, res, body);
  } catch (e) {
    if (!res.headersSent) res.writeHead(500);
    res.end(String(e));
  }
});
http.listen(port, '127.0.0.1', () => {
  process.stdout.write(`listening ${http.address().port}\n`);
});

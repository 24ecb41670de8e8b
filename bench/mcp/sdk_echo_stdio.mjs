// The reference of the MCP stdio benchmark: the SDK's own McpServer with one
// `echo` tool, over the SDK's stdio transport.
const sdk = (p) => import(new URL(`../../tests/e2e/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/${p}`, import.meta.url));
const { McpServer } = await sdk('server/mcp.js');
const { StdioServerTransport } = await sdk('server/stdio.js');
const { z } = await import(new URL('../../tests/e2e/mcp/node_modules/zod/index.js', import.meta.url));

const server = new McpServer({ name: 'sdk-echo', version: '1.0.0' });
server.tool('echo', { text: z.string().optional() }, async (args) => ({
  content: [{ type: 'text', text: JSON.stringify(args) }],
}));
await server.connect(new StdioServerTransport());

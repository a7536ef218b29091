// An outside MCP client for the agent tool server's tests: the MCP TypeScript SDK's Client over
// its Streamable HTTP transport, unmodified, with the run's bearer token from MAKER_MCP_TOKEN.
//
//   node sdk_client.mjs <ui folder> <server url> '<calls JSON: [{"name", "arguments"}…]>'
//
// Prints {"server", "protocolVersion", "tools", "calls": [{"isError", "text"}…], "pinged"}.
import { createRequire } from "node:module";
import path from "node:path";

const [uiDir, url, callsText] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(uiDir), "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${process.env.MAKER_MCP_TOKEN}` } },
});
const client = new Client({ name: "outside-client", version: "1.0.0" });
await client.connect(transport);
const listed = await client.listTools();
const calls = [];
for (const call of JSON.parse(callsText ?? "[]")) {
  const result = await client.callTool({ name: call.name, arguments: call.arguments ?? {} });
  calls.push({ isError: result.isError === true, text: result.content?.[0]?.text ?? null });
}
await client.ping();
console.log(JSON.stringify({
  server: client.getServerVersion(),
  protocolVersion: transport.protocolVersion ?? null,
  tools: listed.tools.map((tool) => tool.name),
  calls,
  pinged: true,
}));
await client.close();

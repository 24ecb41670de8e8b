// A second, independent MCP client: the command-line client from the test lock, scripted once against `serve`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { fixture } from './support.mjs';

const here = new URL('.', import.meta.url).pathname;

function inspect(dir, ...method) {
  // The CLI finds its own package.json relative to the working directory.
  const out = execFileSync(
    join(here, 'node_modules', '.bin', 'mcp-inspector-cli'),
    ['--cli', '-e', `QUILLMERE_CONFIG_DIR=${dir}`, process.env.QUILLMERE_BIN, 'serve', '--profile', 'p1', ...method],
    { cwd: join(here, 'node_modules'), encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] },
  );
  return JSON.parse(out.slice(out.indexOf('{')));
}

test('mcp-inspector-cli lists and calls a tool of the test plugin', () => {
  const dir = fixture('qm-insp-');
  const list = inspect(dir, '--method', 'tools/list');
  assert.ok(list.tools.some((t) => t.name === 'echo'));
  const call = inspect(dir, '--method', 'tools/call', '--tool-name', 'echo', '--tool-arg', 'word=hello');
  assert.notEqual(call.isError, true, JSON.stringify(call));
  assert.match(call.content[0].text, /hello/);
});

// `connect`, `disconnect`, the listing and the snippet through the built
// binary, on client files shaped like real users' files. After every edit
// independent readers (JSON.parse, jsonc-parser, Python's tomllib, smol-toml)
// must see the same document apart from the host's entry, `cmp` must find
// the untouched bytes unchanged, and the MCP SDK's own client must be able to
// launch the entry that was written.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import {
  appendFileSync, existsSync, linkSync, copyFileSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync,
  realpathSync, rmSync, statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { parse as parseJsonc } from 'jsonc-parser';
import { parse as parseSmolToml } from 'smol-toml';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { hintLine, until } from './support.mjs';

const BIN = process.env.QUILLMERE_BIN;
const FIXTURE = process.env.MCP_FIXTURE;
// The path entries carry: the running executable with links resolved.
const EXE = realpathSync(BIN);
const roots = [];
after(() => roots.forEach((r) => rmSync(r, { recursive: true, force: true })));

// Every run gets HOME and TMPDIR of its own, on the binary's file system so
// that the ephemeral cases can hard-link the binary into TMPDIR.
function world() {
  const root = mkdtempSync(join(dirname(BIN), 'connect-e2e-'));
  roots.push(root);
  const w = { root, home: join(root, 'home'), tmp: join(root, 'tmp'), cfg: join(root, 'cfg'), bin: join(root, 'bin') };
  for (const d of [w.home, w.tmp, w.bin]) mkdirSync(d, { recursive: true });
  execFileSync(FIXTURE, [w.cfg]);
  // The fixture's runnable profile p1 becomes `work`.
  renameSync(join(w.cfg, 'profiles', 'p1.toml'), join(w.cfg, 'profiles', 'work.toml'));
  renameSync(join(w.cfg, 'profile-data', 'p1'), join(w.cfg, 'profile-data', 'work'));
  return w;
}

function envOf(w, extra = {}) {
  return {
    PATH: `${w.bin}:${process.env.PATH}`,
    HOME: w.home,
    TMPDIR: w.tmp,
    QUILLMERE_CONFIG_DIR: w.cfg,
    ...(process.env.DBUS_SESSION_BUS_ADDRESS ? { DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS } : {}),
    ...(process.env.XDG_RUNTIME_DIR ? { XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR } : {}),
    ...extra,
  };
}

function q(w, args, { extra = {}, bin = BIN, input } = {}) {
  const r = spawnSync(bin, args, { env: envOf(w, extra), encoding: 'utf8', input });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

// Runs the command on a pseudo-terminal (util-linux `script`); `answer` is
// typed once the prompt shows, after `atPrompt` ran.
async function onTerminal(w, args, { answer, atPrompt, bin = BIN } = {}) {
  const cmd = [bin, ...args].map((a) => `'${a.replaceAll("'", "'\\''")}'`).join(' ');
  const child = spawn('script', ['-qefc', cmd, '/dev/null'], { env: envOf(w), stdio: ['pipe', 'pipe', 'pipe'] });
  let text = '';
  child.stdout.on('data', (d) => (text += d));
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  let status = null;
  exited.then((s) => (status = s));
  if (answer !== undefined) {
    await until('the prompt or the exit', () => status !== null || text.includes('[y/N] '), 30000);
    if (status === null) {
      if (atPrompt) atPrompt();
      child.stdin.write(answer);
    }
  }
  const code = await exited;
  child.stdin.destroy();
  return { status: code, text };
}

const read = (p) => readFileSync(p, 'utf8');
const backups = (p) => readdirSync(dirname(p)).filter((n) => n.startsWith(`${p.split('/').pop()}.bak-quillmere-`)).sort();
const journal = (w) => {
  const f = join(w.cfg, 'connect_journal.jsonl');
  return existsSync(f) ? read(f).split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
};

function tomllib(path) {
  const script =
    'import json,sys,tomllib\nb=open(sys.argv[1],"rb").read()\nb=b[3:] if b.startswith(b"\\xef\\xbb\\xbf") else b\n' +
    'print(json.dumps(tomllib.loads(b.decode())))';
  return JSON.parse(execFileSync('python3', ['-c', script, path], { encoding: 'utf8' }));
}

// The document as the independent readers see it.
function readers(client, path) {
  if (client === 'codex') {
    const viaPython = tomllib(path);
    const viaNode = parseSmolToml(read(path).replace(/^\uFEFF/, ''));
    assert.deepEqual(JSON.parse(JSON.stringify(viaNode)), viaPython);
    return viaPython;
  }
  const text = read(path);
  const viaNode = JSON.parse(text);
  if (client === 'vscode') assert.deepEqual(parseJsonc(text), viaNode);
  return viaNode;
}

const keyOf = (client) => (client === 'vscode' ? 'servers' : client === 'codex' ? 'mcp_servers' : 'mcpServers');

function withoutEntry(doc, client, name) {
  const copy = structuredClone(doc);
  delete copy[keyOf(client)]?.[name];
  return copy;
}

// ---- fixtures shaped like real users' files ------------------------------------------------

const CODEX_LF = `# Codex CLI configuration
model = "o4-mini"
approval_policy = "on-request"   # ask before running commands

[mcp_servers.github]
command = "npx"
args = [
  "-y",   # no prompt
  "@modelcontextprotocol/server-github",
]
env = { GITHUB_PERSONAL_ACCESS_TOKEN = "ghp_0123456789abcdef" }

[mcp_servers.github.tools.create_issue]
approval = "always"

# Local docs search
[mcp_servers.docs]
command = '/opt/docs/bin/docs-mcp'
startup_timeout_sec = 20
note = """
[not_a_table]
"""

[profiles.fast]
model = "o4-mini"
model_reasoning_effort = "low"
`;

const FILES = {
  'claude-desktop': {
    path: '.config/Claude/claude_desktop_config.json',
    text: `{
  "mcpServers": {
    "filesystem": {
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-filesystem", "/Users/me/Desktop"]
    },
    "brave-search": {
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-brave-search"],
      "env": { "BRAVE_API_KEY": "BSA-example-key-123" }
    }
  },
  "globalShortcut": "Ctrl+Space",
  "someFutureSetting": { "nested": [1, 2.5, true, null] }
}
`,
    others: ['brave-search', 'filesystem'],
  },
  'claude-code': {
    path: '.claude.json',
    text: `{"numStartups":57,"installMethod":"global","autoUpdates":true,"userID":"5f2c0d3e",
"tipsHistory":{"memory-command":12,"ide-hotkey":3},"bigCounter":123456789012345678901234567890,
"projects":{"/home/me/café":{"allowedTools":[],"mcpServers":{},"lastCost":0.0314,"exampleFiles":["a.ts"]},
"/home/me/プロジェクト":{"allowedTools":["Bash(npm test)"],"mcpContextUris":[],"hasTrustDialogAccepted":true}},
"mcpServers":{"sentry":{"type":"http","url":"https://mcp.sentry.dev/mcp"}},"ünïcødé-kéy":"✓"}
`,
    others: ['sentry'],
  },
  'lm-studio': {
    path: '.lmstudio/mcp.json',
    text: `{
  "mcpServers": {
    "hf-mcp-server": {
      "url": "https://huggingface.co/mcp",
      "headers": { "Authorization": "Bearer hf_example" }
    }
  }
}
`,
    others: ['hf-mcp-server'],
  },
  cursor: {
    // Already in the layout the host writes: only the entry's lines change.
    path: '.cursor/mcp.json',
    text: `{
  "mcpServers": {
    "linear": {
      "args": [
        "-y",
        "mcp-remote",
        "https://mcp.linear.app/sse"
      ],
      "command": "npx"
    },
    "zeta": {
      "url": "http://localhost:3845/sse"
    }
  }
}
`,
    others: ['linear', 'zeta'],
    rendered: true,
  },
  windsurf: {
    path: '.codeium/windsurf/mcp_config.json',
    text: `{"mcpServers":{"puppeteer":{"command":"npx","args":["-y","@modelcontextprotocol/server-puppeteer"],"disabled":false,"disabledTools":[]}}}`,
    others: ['puppeteer'],
  },
  vscode: {
    path: '.config/Code/User/mcp.json',
    text: `{
  "servers": {
    "playwright": { "type": "stdio", "command": "npx", "args": ["@playwright/mcp@latest"] }
  },
  "inputs": [{ "type": "promptString", "id": "api-key", "description": "API key", "password": true }]
}
`,
    others: ['playwright'],
  },
  codex: { path: '.codex/config.toml', text: CODEX_LF, others: ['github', 'docs'] },
};

function plant(w, client, text = FILES[client].text) {
  const p = join(w.home, FILES[client].path);
  mkdirSync(dirname(p), { recursive: true });
  writeFileSync(p, text);
  return p;
}

// The edit is one contiguous insertion (or removal): `cmp` finds the bytes
// before it and after it unchanged.
function assertOneSplice(beforePath, afterPath) {
  const a = readFileSync(beforePath);
  const b = readFileSync(afterPath);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  const [short, long] = a.length <= b.length ? [beforePath, afterPath] : [afterPath, beforePath];
  const grown = Math.abs(b.length - a.length);
  execFileSync('cmp', ['-n', String(head), beforePath, afterPath]);
  execFileSync('cmp', ['-i', `${head}:${head + grown}`, short, long]);
}

async function launch(entry, extraEnv) {
  const transport = new StdioClientTransport({
    command: entry.command,
    args: entry.args,
    env: { ...getDefaultEnvironment(), ...entry.env, ...extraEnv },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'connect-e2e', version: '1.0.0' });
  await client.connect(transport);
  const tools = await client.listTools();
  await client.close();
  return tools.tools.map((t) => t.name);
}

const keyringEnv = {
  ...(process.env.DBUS_SESSION_BUS_ADDRESS ? { DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS } : {}),
  ...(process.env.XDG_RUNTIME_DIR ? { XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR } : {}),
};

for (const client of Object.keys(FILES)) {
  test(`round trip: ${client}`, async () => {
    const w = world();
    const file = plant(w, client);
    const before = join(w.root, 'before');
    copyFileSync(file, before);
    const docBefore = readers(client, file);

    const r = q(w, ['connect', client, '--profile', 'work', '--yes', '--json']);
    assert.equal(r.status, 0, r.err + r.out);
    assert.equal(r.out.split('\n').length, 2);
    const line = JSON.parse(r.out);
    assert.deepEqual(Object.keys(line), [...Object.keys(line)].sort());
    assert.equal(line.action, 'registered');
    assert.equal(line.status, 'ok');
    assert.equal(line.config_path, file);
    assert.deepEqual(line.other_servers, FILES[client].others);
    assert.equal(backups(file).length, 1);
    assert.equal(read(join(dirname(file), line.backup_path.split('/').pop())), FILES[client].text);

    const docAfter = readers(client, file);
    assert.deepEqual(withoutEntry(docAfter, client, 'quillmere-work'), docBefore);
    const entry = docAfter[keyOf(client)]['quillmere-work'];
    assert.deepEqual(entry.args, ['serve', '--profile', 'work']);
    assert.equal(entry.env.QUILLMERE_CONFIG_DIR, w.cfg);
    if (client === 'codex' || FILES[client].rendered) assertOneSplice(before, file);

    // The SDK client launches the entry as a client would.
    const tools = await launch(entry, keyringEnv);
    assert.ok(tools.length > 0);

    // Again: nothing to do, nothing touched.
    const bytes = readFileSync(file);
    const lines = journal(w).length;
    const again = q(w, ['connect', client, '--profile', 'work', '--yes', '--json']);
    assert.equal(again.status, 0, again.err);
    assert.deepEqual(JSON.parse(again.out), { action: 'already_registered', client, config_path: file, status: 'ok' });
    assert.deepEqual(readFileSync(file), bytes);
    assert.equal(backups(file).length, 1);
    assert.equal(journal(w).length, lines);

    const d = q(w, ['disconnect', client, '--profile', 'work', '--yes', '--json']);
    assert.equal(d.status, 0, d.err);
    assert.equal(JSON.parse(d.out).action, 'removed');
    const docGone = readers(client, file);
    assert.equal(docGone[keyOf(client)]['quillmere-work'], undefined);
    assert.deepEqual(withoutEntry(docGone, client, 'quillmere-work'), docBefore);
    if (client === 'codex' || FILES[client].rendered) execFileSync('cmp', [before, file]);
    assert.deepEqual(journal(w).map((j) => j.action), ['connect', 'disconnect']);
  });
}

test('codex line endings and byte-order mark are kept', () => {
  for (const [name, text] of [
    ['crlf', CODEX_LF.replaceAll('\n', '\r\n')],
    ['bom', `\uFEFF${CODEX_LF}`],
    ['bom-crlf', `\uFEFF${CODEX_LF.replaceAll('\n', '\r\n')}`],
  ]) {
    const w = world();
    const file = plant(w, 'codex', text);
    const before = join(w.root, 'before');
    copyFileSync(file, before);
    const r = q(w, ['connect', 'codex', '--profile', 'work', '--yes']);
    assert.equal(r.status, 0, `${name}: ${r.err}`);
    const after = read(file);
    if (name.includes('crlf')) assert.equal(after.replaceAll('\r\n', '').includes('\n'), false, name);
    if (name.includes('bom')) assert.ok(after.startsWith('\uFEFF'), name);
    assertOneSplice(before, file);
    assert.deepEqual(withoutEntry(tomllib(file), 'codex', 'quillmere-work'), tomllib(before));
    // The journal's digest of a TOML file is the digest of its bytes.
    const sha = execFileSync('sha256sum', [file], { encoding: 'utf8' }).split(' ')[0];
    assert.equal(journal(w).at(-1).new_hash, sha);
  }
});

test('golden new files', () => {
  const w = world();
  for (const client of ['claude-desktop', 'codex']) {
    const r = q(w, ['connect', client, '--profile', 'work', '--yes']);
    assert.equal(r.status, 0, r.err);
    const file = join(w.home, FILES[client].path);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    const text = read(file);
    assert.equal(text.split('\n').length - 1, client === 'codex' ? 6 : 16);
    assert.match(r.out, /^quillmere: about to register 'quillmere-work' in /);
    assert.match(r.out, /quillmere: other MCP servers preserved untouched: \[\]\nquillmere: restart the client to pick up the change\.\n$/);
  }
  const j = journal(w);
  assert.deepEqual(Object.keys(j[0]), ['client', 'path', 'backup_file', 'prior_hash', 'new_hash', 'timestamp', 'action']);
  assert.equal(j[0].backup_file, null);
  assert.equal(j[0].prior_hash, null);
});

test('refusals', async () => {
  const w = world();
  const vscodeComments = `{
  // servers for this machine
  "servers": {
    "github": { "type": "http", "url": "https://api.githubcopilot.com/mcp/", },
  },
}
`;
  const cases = [
    {
      name: 'vscode file with comments',
      setup: () => plant(w, 'vscode', vscodeComments),
      args: ['connect', 'vscode', '--profile', 'work', '--yes', '--json'],
      status: 1,
      check: (r, file) => {
        const o = JSON.parse(r.out);
        assert.equal(o.error, 'bad_json');
        assert.match(o.message, / at line 2 column 3 Fix the file's JSON by hand, or restore it from a `\.bak-quillmere-\*` backup, then re-run connect\.$/);
        assert.equal(read(file), vscodeComments);
        assert.deepEqual(backups(file), []);
        // The editor's own reader still reads it.
        assert.equal(parseJsonc(read(file)).servers.github.type, 'http');
      },
    },
    {
      name: 'json file with a byte-order mark',
      setup: () => plant(w, 'cursor', `\uFEFF${FILES.cursor.text}`),
      args: ['connect', 'cursor', '--profile', 'work', '--yes'],
      status: 1,
      check: (r, file) => {
        assert.match(r.err, /does not contain valid JSON: expected value at line 1 column 1 Fix the file's JSON/);
        assert.equal(read(file), `\uFEFF${FILES.cursor.text}`);
        assert.deepEqual(backups(file), []);
      },
    },
    {
      name: 'foreign entry',
      setup: () => plant(w, 'windsurf', '{"mcpServers":{"quillmere-work":{"command":"node","args":["other.js"]}}}'),
      args: ['connect', 'windsurf', '--profile', 'work', '--yes', '--json'],
      status: 1,
      check: (r, file) => {
        assert.equal(JSON.parse(r.out).error, 'foreign_entry');
        assert.match(read(file), /other\.js/);
        const forced = q(w, ['connect', 'windsurf', '--profile', 'work', '--yes', '--force', '--json']);
        assert.equal(forced.status, 0, forced.err);
        assert.equal(JSON.parse(read(file)).mcpServers['quillmere-work'].command, EXE);
      },
    },
    {
      name: 'unknown client',
      args: ['connect', 'notepad', '--profile', 'work', '--yes'],
      status: 2,
      check: (r) =>
        assert.equal(r.err, "unknown MCP client adapter 'notepad' — known adapters: claude-desktop, claude-code, lm-studio, cursor, windsurf, vscode, codex\n"),
    },
    {
      name: 'no --yes in a pipe',
      args: ['connect', 'lm-studio', '--profile', 'work', '--json'],
      status: 2,
      check: (r) => {
        assert.equal(
          r.out,
          '{"error":"confirmation_required","message":"Refusing to write without confirmation in a non-interactive shell (no TTY). Re-run interactively, or pass --yes if you are scripting this deliberately.","status":"error"}\n',
        );
        assert.equal(existsSync(join(w.home, FILES['lm-studio'].path)), false);
      },
    },
    {
      name: 'disconnect --list',
      args: ['disconnect', '--list'],
      status: 2,
      check: (r) => assert.equal(r.err, '`--list` is only valid on `quillmere connect`, not `disconnect`.\n'),
    },
  ];
  for (const c of cases) {
    const file = c.setup?.();
    const r = q(w, c.args);
    assert.equal(r.status, c.status, `${c.name}: ${r.err}${r.out}`);
    c.check(r, file);
  }

  // An ephemeral binary (a hard link inside TMPDIR: the canonical path
  // resolves links, so a symbolic link would not count) ends before any prompt.
  const eph = join(w.tmp, 'quillmere');
  try {
    linkSync(BIN, eph);
  } catch {
    copyFileSync(BIN, eph);
  }
  const t = await onTerminal(w, ['connect', 'claude-code', '--profile', 'work'], { bin: eph });
  assert.equal(t.status, 2, t.text);
  assert.match(t.text, /refusing to register an ephemeral binary path \(.*\): this path is under the OS temp directory/);
  assert.equal(t.text.includes('[y/N]'), false);
});

test('prompts on a terminal', async () => {
  for (const [answer, status] of [['y\n', 0], [' YES \n', 0], ['\n', 3], ['no\n', 3], ['\x04', 3]]) {
    const w = world();
    const t = await onTerminal(w, ['connect', 'cursor', '--profile', 'work'], { answer });
    assert.equal(t.status, status, `${JSON.stringify(answer)}: ${t.text}`);
    assert.match(t.text, /Write this MCP server entry\? \[y\/N\] /);
    assert.equal(existsSync(join(w.home, FILES.cursor.path)), status === 0, JSON.stringify(answer));
    if (status === 3) assert.match(t.text, /quillmere: cancelled — nothing changed\./);
  }
});

test('a change made while the prompt waits', async () => {
  // One byte of a TOML file: refused, no backup, no journal line.
  const w = world();
  const file = plant(w, 'codex');
  const t = await onTerminal(w, ['connect', 'codex', '--profile', 'work'], {
    answer: 'y\n',
    atPrompt: () => writeFileSync(file, CODEX_LF.replace('o4-mini', 'o4-maxi')),
  });
  assert.equal(t.status, 1, t.text);
  assert.match(t.text, /changed since it was read for this command/);
  assert.deepEqual(backups(file), []);
  assert.deepEqual(journal(w), []);
  // A JSON file that was only re-indented is written.
  const cursor = plant(w, 'cursor');
  const t2 = await onTerminal(w, ['connect', 'cursor', '--profile', 'work'], {
    answer: 'y\n',
    atPrompt: () => writeFileSync(cursor, JSON.stringify(JSON.parse(FILES.cursor.text), null, 8)),
  });
  assert.equal(t2.status, 0, t2.text);
  assert.ok(JSON.parse(read(cursor)).mcpServers['quillmere-work']);
});

test('a symlinked client file stays a link', () => {
  const w = world();
  const real = join(w.root, 'dotfiles', 'claude_desktop_config.json');
  mkdirSync(dirname(real), { recursive: true });
  writeFileSync(real, FILES['claude-desktop'].text);
  const link = join(w.home, FILES['claude-desktop'].path);
  mkdirSync(dirname(link), { recursive: true });
  symlinkSync(real, link);
  const r = q(w, ['connect', '--profile', 'work', '--yes']);
  assert.equal(r.status, 0, r.err);
  assert.ok(lstatSync(link).isSymbolicLink());
  assert.ok(JSON.parse(read(real)).mcpServers['quillmere-work']);
  assert.equal(backups(link).length, 1);
});

test('listing and snippet', () => {
  const w = world();
  const shared = join(w.root, 'shared.json');
  writeFileSync(shared, JSON.stringify({ mcpServers: { legacy: { command: EXE }, other: { command: 'x' } } }));
  const extra = { QUILLMERE_CONNECT_CONFIG_PATH: shared };
  assert.equal(q(w, ['connect', 'cursor', '--profile', 'work', '--yes'], { extra }).status, 0);
  const list = q(w, ['connect', '--list', 'nonsense', '--json'], { extra });
  assert.equal(list.status, 0, list.err);
  const rows = JSON.parse(list.out);
  assert.deepEqual(rows.map((r) => r.id), ['claude-desktop', 'claude-code', 'lm-studio', 'cursor', 'windsurf', 'vscode', 'codex']);
  for (const row of rows) {
    assert.deepEqual(Object.keys(row), ['config_path', 'detected', 'entries', 'id', 'label', 'registered']);
    assert.equal(row.config_path, shared);
    assert.equal(row.detected, true);
  }
  // The five clients that keep their servers under `mcpServers` see the same
  // entries; VS Code's key is `servers`, and Codex reads the file as TOML.
  const both = [{ profile: null, server_name: 'legacy' }, { profile: 'work', server_name: 'quillmere-work' }];
  for (const row of rows.slice(0, 5)) assert.deepEqual([row.entries, row.registered], [both, true], row.id);
  for (const row of rows.slice(5)) assert.deepEqual([row.entries, row.registered], [[], false], row.id);
  const text = q(w, ['connect', '--list'], { extra }).out;
  assert.equal(text.split('\n')[0], 'Known MCP client adapters:');
  assert.equal(text.split(`                   config: ${shared}\n`).length - 1, 7);
  assert.equal(text.split('                   entry: quillmere-work  (profile: work)\n').length - 1, 5);
  assert.match(text, /\n  claude-desktop   Claude Desktop  \[registered\]\n/);
  assert.match(text, /\n                   entry: legacy  \(no profile — legacy\)\n                   entry: quillmere-work  \(profile: work\)\n/);
  assert.ok(text.endsWith(`Run \`${hintLine(w.cfg, 'connect <client> --profile <profile> --yes')}\` to register.\n`), text);
  const none = q(w, ['connect', '--list', '--profile', 'nobody'], { extra }).out;
  assert.equal(
    none.split('\n').slice(0, 3).join('\n'),
    "MCP client entries bound to agent profile 'nobody':\n  (no registered client entries found for this profile)\n",
  );
  assert.equal(q(w, ['connect', '--list', '--profile', 'nobody', '--json'], { extra }).out, '[]\n');

  const s = q(w, ['connect', '--snippet', '--profile', 'work', '--json']);
  assert.equal(s.status, 0, s.err);
  assert.deepEqual(JSON.parse(s.out), {
    ephemeral_warning: null,
    snippet: { mcpServers: { 'quillmere-work': { args: ['serve', '--profile', 'work'], command: EXE, env: { QUILLMERE_CONFIG_DIR: w.cfg }, type: 'stdio' } } },
    status: 'ok',
  });
  const human = q(w, ['connect', '--snippet', '--profile', 'work']).out;
  assert.match(human, /^Generic MCP client config snippet — paste the "quillmere-work" entry into/);
  assert.ok(human.endsWith('"type": "stdio"\n    }\n  }\n}\n'));
  const noProfile = q(w, ['connect', '--snippet', '--json']);
  assert.equal(noProfile.status, 2);
  assert.equal(JSON.parse(noProfile.out).error, 'profile_required');
  const eph = join(w.tmp, 'quillmere');
  try {
    linkSync(BIN, eph);
  } catch {
    copyFileSync(BIN, eph);
  }
  const warned = q(w, ['connect', '--snippet', '--profile', 'work', '--json'], { bin: eph });
  assert.equal(warned.status, 0, warned.err);
  assert.match(JSON.parse(warned.out).ephemeral_warning, /^the running binary's path won't persist: this path is under the OS temp directory/);
});

test('profile delete removes the profile from every client', () => {
  const w = world();
  for (const c of ['cursor', 'codex']) assert.equal(q(w, ['connect', c, '--profile', 'work', '--yes']).status, 0);
  const foreign = plant(w, 'windsurf', '{"mcpServers":{"quillmere-work":{"command":"node"}}}');
  const r = q(w, ['profile', 'delete', 'work', '--yes', '--json']);
  assert.equal(r.status, 0, r.err + r.out);
  const rows = JSON.parse(r.out).clients;
  assert.deepEqual(rows.map((c) => [c.client, c.status]), [['cursor', 'removed'], ['windsurf', 'error'], ['codex', 'removed']]);
  assert.match(rows[1].error, /^refusing to remove the MCP server entry 'quillmere-work'/);
  assert.equal(read(foreign), '{"mcpServers":{"quillmere-work":{"command":"node"}}}');
  assert.equal(JSON.parse(read(join(w.home, FILES.cursor.path))).mcpServers['quillmere-work'], undefined);
});

// ---- agentic-install ----------------------------------------------------------------------------

async function freePort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// The line every install of the local transport's URL ends with, and the
// member of its JSON document.
// Its command line names the program by its path, in the run's directory.
const tokenLine = (w) => hintLine(w.cfg, 'transport http token show --reveal');
const bearerNote = (url, w) =>
  `${url} is this host's local HTTP transport, which answers only requests that carry \`Authorization: Bearer <token>\`; ` +
  'the entries above carry no token, so the tool must send that header. Read the token with ' +
  `\`${tokenLine(w)}\`.`;
const bearerAuth = (url, w) =>
  `"auth":{"header":"Authorization: Bearer <token>","message":${JSON.stringify(bearerNote(url, w))},` +
  `"token_command":${JSON.stringify(tokenLine(w))}}`;

test('agentic-install: codex stdio entry becomes a URL entry', () => {
  const w = world();
  const file = plant(w, 'codex');
  assert.equal(q(w, ['connect', 'codex', '--profile', 'work', '--name', 'quillmere', '--yes']).status, 0);
  const before = tomllib(file);
  const url = 'http://127.0.0.1:9090/mcp';
  const r = q(w, ['agentic-install', 'install', '--client', 'codex', '--url', `  ${url} `, '--yes', '--json']);
  assert.equal(r.status, 0, r.err);
  assert.equal(
    r.out,
    `{${bearerAuth(url, w)},"results":[{"action":"written","hint":"run \`codex mcp login quillmere\`","id":"codex","path":"${file}","status":"ok"}],"status":"ok"}\n`,
  );
  const after = tomllib(file);
  assert.deepEqual(after.mcp_servers.quillmere, { url });
  assert.deepEqual(withoutEntry(after, 'codex', 'quillmere'), withoutEntry(before, 'codex', 'quillmere'));
  for (const comment of ['# Codex CLI configuration', '# ask before running commands', '# no prompt', '# Local docs search'])
    assert.ok(read(file).includes(comment), comment);
  const again = q(w, ['agentic-install', 'install', '--client', 'codex', '--url', url, '--yes']);
  assert.equal(again.out, `codex: already_configured\n  hint: run \`codex mcp login quillmere\`\nnote: ${bearerNote(url, w)}\n`);
});

test('agentic-install: deeplink, the claude tool, a partial run and an array mcpServers', () => {
  const w = world();
  const url = 'http://127.0.0.1:9090/mcp';
  const link = JSON.parse(q(w, ['agentic-install', 'install', '--client', 'lm-studio', '--url', url, '--yes', '--json']).out)
    .results[0].deeplink;
  const b64 = link.replace('lmstudio://add_mcp?name=quillmere&config=', '');
  assert.equal(execFileSync('base64', ['-d'], { input: b64, encoding: 'utf8' }), `{"url":"${url}"}`);

  const log = join(w.root, 'claude.log');
  writeFileSync(
    join(w.bin, 'claude'),
    `#!/bin/sh\necho "$* CI=$CI" >> '${log}'\n[ "$2" = add ] && exit 0\necho "No MCP server named quillmere" >&2\nexit 1\n`,
    { mode: 0o755 },
  );
  const c = q(w, ['agentic-install', 'install', '--client', 'claude-code', '--url', url, '--yes']);
  assert.equal(c.status, 0, c.err);
  assert.equal(c.out, `claude-code: shell\n  hint: run \`claude mcp login quillmere\` then restart Claude Code\nnote: ${bearerNote(url, w)}\n`);
  assert.deepEqual(read(log).trim().split('\n'), [
    'mcp remove -s local quillmere CI=1',
    'mcp remove -s project quillmere CI=1',
    'mcp remove -s user quillmere CI=1',
    `mcp add -s user --transport http quillmere ${url} CI=1`,
  ]);

  const cursor = plant(w, 'cursor', '{"mcpServers":["not","an","object"]}');
  const p = q(w, ['agentic-install', 'install', '--client', 'cursor', '--client', 'nope', '--url', url, '--yes']);
  assert.equal(p.status, 1);
  assert.equal(
    p.out,
    "cursor: written\nnope: FAILED - unknown agentic tool 'nope' — known: lm-studio, cursor, codex, opencode, claude-code, claude-desktop\n" +
      `note: ${bearerNote(url, w)}\n`,
  );
  assert.deepEqual(JSON.parse(read(cursor)), { mcpServers: { quillmere: { url } } });
  assert.deepEqual(backups(cursor), []);
  const pj = q(w, ['agentic-install', 'install', '--client', 'cursor', '--client', 'nope', '--url', url, '--yes', '--json']);
  assert.equal(JSON.parse(pj.out).status, 'partial');
});

test('agentic-install: the URL written for Cursor serves MCP', async () => {
  const w = world();
  appendFileSync(join(w.cfg, 'profiles', 'work.toml'), 'localhost = true\n');
  writeFileSync(join(w.cfg, 'transport.toml'), 'profile = "work"\n');
  // Bearer tokens are keychain items named by profile: this run's keyring is its own.
  const en = q(w, ['transport', 'http', 'enable', '--confirm']);
  assert.equal(en.status, 0, en.err);
  const tok = JSON.parse(q(w, ['transport', 'http', 'token', 'show', '--reveal', '--json']).out).token;
  const port = await freePort();
  const server = spawn(BIN, ['transport', 'http', 'serve', '--profile', 'work', '--port', String(port)], {
    env: envOf(w),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  server.stderr.on('data', (d) => (stderr += d));
  try {
    await until('the transport to listen', () => /transport listening/.test(stderr), 30000);
    const r = q(w, ['agentic-install', 'install', '--client', 'cursor', '--url', `http://127.0.0.1:${port}/mcp`, '--yes']);
    assert.equal(r.status, 0, r.err);
    const url = JSON.parse(read(join(w.home, FILES.cursor.path))).mcpServers.quillmere.url;
    const transport = new StreamableHTTPClientTransport(new URL(url), {
      requestInit: { headers: { Authorization: `Bearer ${tok}` } },
    });
    const client = new Client({ name: 'connect-e2e-http', version: '1.0.0' });
    await client.connect(transport);
    const tools = await client.listTools();
    assert.ok(tools.tools.length > 0);
    await client.close();
  } finally {
    server.kill('SIGTERM');
  }
});

// Temporary directories of one test file's process, removed when it ends:
// after a failed test too, whose own clean-up never ran.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const made = [];
process.on('exit', () => {
  for (const dir of made) {
    try {
      rmSync(dir, { recursive: true, force: true });
    } catch { /* best effort: the process is ending */ }
  }
});

// A new directory under the system's temporary directory, named `prefix` and six random characters.
export function scratchDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  made.push(dir);
  return dir;
}

// Whether another user (nobody) can reach `dir`: a private TMPDIR (mode
// 0700, as `mktemp -d` makes it) keeps everyone else out of all beneath it.
export function nobodyCanReach(dir) {
  const r = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', 'test', '-x', dir]);
  return r.status === 0;
}

export // The regular files under `dir` whose bytes contain `needle`. The plane keeps
// writing while this walks (temporaries renamed into place), so an entry that
// vanishes between listing and reading is skipped rather than failing the walk.
function filesHolding(dir, needle) {
  const found = [];
  const gone = (e) => e.code === 'ENOENT';
  let entries;
  try {
    entries = readdirSync(dir, { withFileTypes: true });
  } catch (e) {
    if (gone(e)) return found;
    throw e;
  }
  for (const entry of entries) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) found.push(...filesHolding(path, needle));
    else if (entry.isFile()) {
      try {
        if (readFileSync(path).includes(needle)) found.push(path);
      } catch (e) {
        if (!gone(e)) throw e;
      }
    }
  }
  return found;
}

// Temporary directories of one test file's process, removed when it ends:
// after a failed test too, whose own clean-up never ran.
import { mkdtempSync, rmSync } from 'node:fs';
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

// Where the browser tests find their inputs. CTest passes every path; the
// defaults let a developer run `node --test` by hand from the checkout.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..', '..');

function fromEnv(name, fallback) {
  const value = process.env[name];
  return value && value.trim() ? value : fallback;
}

// The build's list of the files the programs embed (served name -> the
// file whose bytes it serves), so the page tests serve exactly that set,
// the joined /app.js included.
export const staticFilesManifest = fromEnv(
  'ORVI_STATIC_FILES',
  path.join(repoRoot, 'build/debug-asan/src/server/orvi_server_static.files.json'),
);
export const artifactsDir = fromEnv('ORVI_TEST_ARTIFACTS', path.join(repoRoot, 'build/test-artifacts'));

export function chromiumPath() {
  const given = fromEnv('ORVI_CHROMIUM', '');
  if (given) return given;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('chromium not found: set ORVI_CHROMIUM or run scripts/setup');
  }
}

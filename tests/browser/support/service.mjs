// Runs the real `orvi serve` for the end-to-end test: a fresh home folder,
// the fake agent tools first on the search path, and nothing inherited from
// the developer's environment that could reach the network or the real home.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { repoRoot } from './env.mjs';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function orviBin() {
  return process.env.ORVI_BIN || path.join(repoRoot, 'build/debug-asan/bin/orvi');
}

export function fakeBinDir() {
  return process.env.ORVI_FAKE_BIN_DIR || path.join(repoRoot, 'build/debug-asan/fakes/bin');
}

// extraEnv: ORVI_FAKE_* and the like for this run.
export async function startService(extraEnv = {}) {
  const root = await fs.mkdtemp(path.join(os.tmpdir(), 'orvi-e2e-'));
  const home = path.join(root, 'home');
  await fs.mkdir(path.join(home, '.config'), { recursive: true });
  const env = {
    PATH: `${fakeBinDir()}:/usr/local/bin:/usr/bin:/bin`,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    ORVI_HOME: path.join(root, 'orvi'),
    TZ: 'UTC',
    LANG: 'C.UTF-8',
    // The updater and the launch ping stay on this machine.
    ORVI_DISABLE_TELEMETRY: '1',
    ORVI_UPDATE_URL: 'http://127.0.0.1:9/manifest.json',
    ...extraEnv,
  };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name]) env[name] = process.env[name];
  }
  // The free port is only known to be free when it is picked: whatever runs
  // alongside may take it before the service binds it. The service then
  // ends at once saying so, and another port is picked.
  for (let attempt = 1; ; attempt++) {
    const started = await startOnFreePort(root, env);
    if (started.service) return started.service;
    if (!started.portTaken || attempt >= 5) {
      await fs.rm(root, { recursive: true, force: true });
      throw started.error;
    }
    // The next service starts on a fresh store, as the first would have.
    await fs.rm(env.ORVI_HOME, { recursive: true, force: true });
  }
}

async function startOnFreePort(root, env) {
  const port = await freePort();
  const child = spawn(orviBin(), ['serve', '--port', String(port)], { env, cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  // After the exit, once its output has all been read.
  const closed = new Promise((resolve) => child.on('close', resolve));
  let done = null;
  exited.then((r) => (done = r));
  const end = async () => {
    if (done === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    }
  };

  const service = {
    origin: `http://127.0.0.1:${port}`,
    root,
    output: () => output,
    async stop() {
      await end();
      await fs.rm(root, { recursive: true, force: true });
    },
  };

  // Ours answers with the database under our folder; another service that
  // got the port first does not.
  const ours = path.join(env.ORVI_HOME, 'data');
  for (let i = 0; ; i++) {
    if (done !== null) {
      await closed;
      return {
        portTaken: output.includes('服务启动失败'),
        error: new Error(`orvi serve ended (${JSON.stringify(done)}):\n${output}`),
      };
    }
    try {
      // Bounded, so that something else on the port that never answers
      // does not hold the loop up; the next round asks again.
      const res = await fetch(`${service.origin}/api/health`, { signal: AbortSignal.timeout(2000) });
      if (res.ok && String((await res.json()).dbPath).startsWith(ours)) return { service };
    } catch {
      // Not listening yet, or not answering.
    }
    if (i > 600) {
      await end();
      return { error: new Error(`orvi serve did not answer /api/health:\n${output}`) };
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A loopback server that plays the local service for the page tests: it
// serves the files the programs embed, as the build lists them, the way the
// service does (every unknown path gets the page shell) and answers
// "/api/..." from a per-test script. Every API request is recorded with its
// method, path, query, body and arrival order.
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';

import { staticFilesManifest } from './env.mjs';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.jpg': 'image/jpeg',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

let servedFiles = null;

// Served name -> path, read once; the build writes it when it is configured.
export async function staticFiles() {
  if (servedFiles) return servedFiles;
  let text;
  try {
    text = await fs.readFile(staticFilesManifest, 'utf8');
  } catch (err) {
    throw new Error(`${staticFilesManifest} is missing (${err.code}): configure and build first`);
  }
  servedFiles = new Map(Object.entries(JSON.parse(text)));
  return servedFiles;
}

async function readStatic(name) {
  const full = (await staticFiles()).get(name);
  return full === undefined ? null : fs.readFile(full);
}

function sendJSON(res, status, value) {
  const text = JSON.stringify(value ?? {}) + '\n';
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(text);
}

// routes: {"METHOD /api/path": answer}. An answer is a JSON value (200), a
// {status, body} via reply(), or a function (request) -> either, possibly
// async. A path ending in "*" matches every path that starts with the rest.
export function reply(status, body) {
  return { __reply: true, status, body };
}

// An answer the test gives when it wants: a route set to `held.promise`
// answers once `held.release(value)` (200) or `held.release(status, body)`
// is called.
export function hold() {
  let release;
  const promise = new Promise((resolve) => {
    release = (status, body) => resolve(body === undefined ? status : reply(status, body));
  });
  return { promise, release };
}

export async function startServer(routes = {}) {
  await staticFiles();
  const table = { ...routes };
  const requests = [];
  let seq = 0;

  const find = (method, pathname) => {
    const exact = table[`${method} ${pathname}`];
    if (exact !== undefined) return exact;
    for (const [key, value] of Object.entries(table)) {
      const [m, p] = key.split(' ');
      if (m === method && p.endsWith('*') && pathname.startsWith(p.slice(0, -1))) return value;
    }
    return undefined;
  };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks);
    if (url.pathname.startsWith('/api/')) {
      const text = raw.toString('utf8');
      let json;
      try {
        json = text ? JSON.parse(text) : undefined;
      } catch {
        json = undefined;
      }
      const record = {
        seq: ++seq,
        method: req.method,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        headers: req.headers,
        raw,
        text,
        json,
      };
      requests.push(record);
      let answer = find(req.method, url.pathname);
      try {
        if (typeof answer === 'function') answer = await answer(record);
        answer = await answer;
      } catch (err) {
        sendJSON(res, 500, { error: `test route failed: ${err.message}` });
        return;
      }
      if (answer === undefined) {
        sendJSON(res, 404, { error: `no scripted answer for ${req.method} ${url.pathname}` });
      } else if (answer && answer.__reply) {
        sendJSON(res, answer.status, answer.body);
      } else {
        sendJSON(res, 200, answer);
      }
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405);
      res.end();
      return;
    }
    let name = decodeURIComponent(url.pathname).replace(/^\//, '');
    if (name === '') name = 'index.html';
    let body = await readStatic(name);
    if (body === null) {
      name = 'index.html';
      body = await readStatic(name);
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(name)] ?? 'application/octet-stream' });
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    // Sets or replaces answers while a test runs.
    route(key, answer) {
      table[key] = answer;
    },
    calls(method, pathname) {
      return requests.filter((r) => r.method === method && r.path === pathname);
    },
    // Waits until `count` requests of that kind have arrived.
    async waitFor(method, pathname, count = 1) {
      for (let i = 0; i < 500; i++) {
        const found = this.calls(method, pathname);
        if (found.length >= count) return found;
        await new Promise((r) => setTimeout(r, 10));
      }
      throw new Error(`${method} ${pathname} did not arrive ${count} time(s)`);
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

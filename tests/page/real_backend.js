// The page test's main scenario against the real backend: starts KestraneBackend from the
// build on a free loopback port with the demo model, waits until the model is ready, runs
// page_test.js --url against it, and always stops the backend.
//
//   node tests/page/real_backend.js --backend <KestraneBackend> --model <demo model folder>
//        --screenshots <folder>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const { values: args } = parseArgs({
  options: {
    backend: { type: 'string' },
    model: { type: 'string' },
    screenshots: { type: 'string' },
  },
});
if (!args.backend || !args.model) throw new Error('--backend and --model are needed');
const READY_WITHIN_MS = 60000;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrane-real-page-'));
const port = await freePort();
const url = `http://127.0.0.1:${port}/`;
const backend = spawn(path.resolve(args.backend), [], {
  cwd: path.dirname(path.resolve(args.backend)),
  env: {
    ...process.env,
    HOST: '127.0.0.1',
    PORT: String(port),
    MODEL: path.resolve(args.model),
    MODEL_LABEL: 'Demo model (random weights)',
    CHAT_DB: path.join(work, 'chats.sqlite'),
    SEARCH_TRACE_DIR: path.join(work, 'search-traces'),
    // The demo model is tiny; a few threads keep it quick on a busy CI machine, where one
    // thread per core spends its time waiting for the others.
    MODEL_THREADS: process.env.MODEL_THREADS || '2',
  },
  stdio: ['ignore', 'inherit', 'inherit'],
});
let backendExited = false;
const exited = new Promise((resolve) => backend.once('exit', (code, signal) => {
  backendExited = true;
  resolve({ code, signal });
}));

async function stopBackend() {
  if (backendExited) return;
  backend.kill('SIGTERM');
  const timer = setTimeout(() => backend.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, async () => {
    await stopBackend();
    process.exit(1);
  });
}

// The backend answers /api/state once it listens; the model loads at start.
async function waitReady() {
  const end = Date.now() + READY_WITHIN_MS;
  let last = 'no answer';
  while (Date.now() < end) {
    if (backendExited) throw new Error('the backend exited before it was ready');
    try {
      const response = await fetch(new URL('/api/state', url));
      const body = await response.json();
      last = JSON.stringify(body.model_status);
      if (body.model_status?.state === 'ready') return;
      if (body.model_status?.state === 'error') throw new Error(`the model failed to load: ${last}`);
    } catch (error) {
      if (/failed to load/.test(error.message)) throw error;
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  throw new Error(`the backend was not ready within ${READY_WITHIN_MS} ms (last state: ${last})`);
}

function runPageTest() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const child = spawn(process.execPath, [path.join(here, 'page_test.js'), '--url', url,
    ...(args.screenshots ? ['--screenshots', args.screenshots] : [])], { stdio: 'inherit' });
  return new Promise((resolve) => child.once('exit', (code) => resolve(code ?? 1)));
}

let status = 1;
try {
  await waitReady();
  status = await runPageTest();
} catch (error) {
  console.error(error);
} finally {
  await stopBackend();
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(status);

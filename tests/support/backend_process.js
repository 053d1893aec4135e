// Starts the build's KestraneBackend with the demo model on a free loopback port for node
// tests, its chats and traces in a throw-away folder (traceDir names the traces' folder):
// waits until the model is ready and always stops it (SIGTERM, then SIGKILL after 5 s) and
// removes the folder.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const READY_WITHIN_MS = 60000;

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// env is added to the process environment after the model and the folders.
export async function startBackend(backendPath, modelFolder, env = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrane-real-backend-'));
  const traceDir = env.SEARCH_TRACE_DIR ?? path.join(work, 'search-traces');
  const port = await freePort();
  const url = `http://127.0.0.1:${port}/`;
  const backend = spawn(path.resolve(backendPath), [], {
    cwd: path.dirname(path.resolve(backendPath)),
    env: {
      ...process.env,
      // The demo model is tiny; a few threads keep it quick on a busy CI machine, where one
      // thread per core spends its time waiting for the others.
      MODEL_THREADS: process.env.MODEL_THREADS || '2',
      MODEL: path.resolve(modelFolder),
      MODEL_LABEL: 'Demo model (random weights)',
      CHAT_DB: path.join(work, 'chats.sqlite'),
      SEARCH_TRACE_DIR: traceDir,
      ...env,
      HOST: '127.0.0.1',
      PORT: String(port),
    },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  let exit = null;
  const exited = new Promise((resolve) => backend.once('exit', (code, signal) => {
    exit = { code, signal };
    resolve(exit);
  }));

  async function stop() {
    if (!exit) {
      backend.kill('SIGTERM');
      const timer = setTimeout(() => backend.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    fs.rmSync(work, { recursive: true, force: true });
    return exit;
  }
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, async () => {
      await stop();
      process.exit(1);
    });
  }

  // The backend answers /api/state once it listens; the model loads at start.
  async function waitReady() {
    const end = Date.now() + READY_WITHIN_MS;
    let last = 'no answer';
    while (Date.now() < end) {
      if (exit) throw new Error(`the backend exited before it was ready: ${JSON.stringify(exit)}`);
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

  return { url, traceDir, stop, waitReady, exited: () => exit };
}

// The page test's main scenario against the real backend: starts KestraneBackend from the
// build on a free loopback port with the demo model, waits until the model is ready, runs
// page_test.js --url against it, and always stops the backend.
//
//   node tests/page/real_backend.js --backend <KestraneBackend> --model <demo model folder>
//        --screenshots <folder>
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { startBackend } from '../support/backend_process.js';

const { values: args } = parseArgs({
  options: {
    backend: { type: 'string' },
    model: { type: 'string' },
    screenshots: { type: 'string' },
  },
});
if (!args.backend || !args.model) throw new Error('--backend and --model are needed');

const backend = await startBackend(args.backend, args.model);
const { url } = backend;

function runPageTest() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const child = spawn(process.execPath, [path.join(here, 'page_test.js'), '--url', url,
    ...(args.screenshots ? ['--screenshots', args.screenshots] : [])], { stdio: 'inherit' });
  return new Promise((resolve) => child.once('exit', (code) => resolve(code ?? 1)));
}

let status = 1;
try {
  await backend.waitReady();
  status = await runPageTest();
} catch (error) {
  console.error(error);
} finally {
  await backend.stop();
}
process.exit(status);

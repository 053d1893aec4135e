// The agentic web turn in the real backend with the demo model: KestraneBackend from the build,
// SEARCH_CONTROLLER=pipeline62 and a SearXNG-style provider on loopback. The random-weight
// model never writes a search line, so every turn is one the model answers itself, and that
// is where the controllers part: pipeline62 streams the model's own answer and keeps no trace
// file, while serviceable_v1 sends its fixed router-failure text and saves a trace. Each chat
// turn's stream ends with one "complete" event and nothing after it, and the backend still
// answers /api/health.
//
//   node tests/server/agentic/real_backend_turn.js --backend <KestraneBackend>
//        --model <demo model folder> [--controller <name>]
//
// --controller (pipeline62 by default) starts the backend with another controller; with
// serviceable_v1 the checks fail, which shows they tell the two apart.
import fs from 'node:fs';
import http from 'node:http';
import { parseArgs } from 'node:util';
import { startBackend } from '../../support/backend_process.js';
import { readEventStream } from '../../../web/sse.js';

const { values: args } = parseArgs({
  options: {
    backend: { type: 'string' },
    model: { type: 'string' },
    controller: { type: 'string', default: 'pipeline62' },
  },
});
if (!args.backend || !args.model) throw new Error('--backend and --model are needed');
const TURN_WITHIN_MS = 90000;
// serviceable_v1's answer when its router's reply cannot be read.
const SERVICEABLE_ROUTER_FAILED =
  "I couldn't start web search cleanly for that request. Please try it once more.";
const QUESTIONS = [
  'When does the Zephyr Gala 2026 start?',
  'What are the latest opening hours of the Zephyr College library?',
];

// A provider on loopback that would show a search; the turns here make none.
let providerQueries = 0;
const provider = http.createServer((request, response) => {
  const target = new URL(request.url, 'http://127.0.0.1');
  if (target.pathname !== '/search') {
    response.writeHead(404).end();
    return;
  }
  providerQueries += 1;
  const { port } = provider.address();
  const results = [1, 2, 3].map((n) => ({
    title: `Zephyr notes ${n}`,
    url: `http://127.0.0.1:${port}/page${n}`,
    content: `The Zephyr Gala 2026 starts on May 9, 2026. Opening hours are 9 to ${4 + n} pm.`,
  }));
  response.writeHead(200, { 'Content-Type': 'application/json' });
  response.end(JSON.stringify({ query: target.searchParams.get('q'), results }));
});
await new Promise((resolve) => provider.listen(0, '127.0.0.1', resolve));

const backend = await startBackend(args.backend, args.model, {
  OPEN_BROWSER: '0',
  AUTO_WEB: '1',
  SEARCH_CONTROLLER: args.controller,
  SEARCH_PROVIDER: 'searxng',
  SEARXNG_URL: `http://127.0.0.1:${provider.address().port}`,
});

async function chatTurn(question) {
  const response = await fetch(new URL('/api/chat', backend.url), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ message: question }),
    signal: AbortSignal.timeout(TURN_WITHIN_MS),
  });
  if (response.status !== 200) throw new Error(`/api/chat answered ${response.status}`);
  const events = [];
  await readEventStream(response.body, (event) => events.push(event));
  return events;
}

function traceFiles() {
  return fs.existsSync(backend.traceDir) ? fs.readdirSync(backend.traceDir) : [];
}

function checkTurn(question, events) {
  const types = events.map((event) => event.type);
  const ends = types.filter((type) => type === 'complete' || type === 'error');
  if (ends.length !== 1 || types.at(-1) !== 'complete') {
    throw new Error(`"${question}": the stream must end with one complete event, ` +
      `got ${JSON.stringify(types)}`);
  }
  // What only pipeline62 does with a turn the model answers without a search.
  const streamed = events.filter((event) => event.type === 'chunk')
    .map((event) => event.content).join('');
  if (!streamed.trim() || streamed === SERVICEABLE_ROUTER_FAILED) {
    throw new Error(`"${question}": the model's own answer was not streamed: ` +
      `${JSON.stringify(streamed)}`);
  }
  const complete = events.at(-1);
  if (complete.trace_path != null || traceFiles().length > 0) {
    throw new Error(`"${question}": a turn without a search kept a trace: ` +
      `${JSON.stringify(complete.trace_path)} ${JSON.stringify(traceFiles())}`);
  }
  console.log(`"${question}": ${types.join(', ')} (${streamed.length} characters streamed)`);
}

let status = 1;
try {
  await backend.waitReady();
  for (const question of QUESTIONS) checkTurn(question, await chatTurn(question));
  const health = await fetch(new URL('/api/health', backend.url),
    { signal: AbortSignal.timeout(10000) });
  if (health.status !== 200) throw new Error(`/api/health answered ${health.status}`);
  if (backend.exited()) throw new Error(`the backend exited: ${JSON.stringify(backend.exited())}`);
  if (providerQueries !== 0) throw new Error(`the provider was asked ${providerQueries} times`);
  status = 0;
} catch (error) {
  console.error(error);
} finally {
  await backend.stop();
  provider.close();
}
process.exit(status);

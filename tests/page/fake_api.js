// A stand-in for the backend's page API, for the browser test: serves the built
// page files with the backend's headers and answers the chat routes from memory,
// with scripted event streams picked by words in the message.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

const CSP =
  "default-src 'self'; base-uri 'none'; connect-src 'self'; frame-ancestors 'none'; " +
  "form-action 'none'; img-src 'self' data: https:; object-src 'none'; script-src 'self'; " +
  "style-src 'self' 'unsafe-inline'";
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'application/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
};
const COMMON_HEADERS = {
  'Cache-Control': 'no-store',
  'Cross-Origin-Resource-Policy': 'same-origin',
  'Referrer-Policy': 'no-referrer',
  'X-Content-Type-Options': 'nosniff',
};
const MAX_MESSAGE_CHARS = 16000;
const DEFAULT_TITLE = 'New conversation';

const swatch = (color) =>
  'data:image/svg+xml;base64,' +
  Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" width="160" height="120"><rect width="160" height="120" fill="${color}"/><circle cx="120" cy="34" r="16" fill="#ffd86b"/></svg>`).toString('base64');

const WEB_SOURCES = [
  { number: 1, title: 'Paris weather forecast – Météo-France', url: 'https://meteofrance.example/paris' },
  { number: 2, title: 'Paris, France 10-day weather', url: 'https://weather.example/fr/paris' },
  { number: 3, title: 'Île-de-France air quality today', url: 'https://www.airparif.example/today' },
];
const WEB_IMAGES = [
  { title: 'Eiffel Tower in sunshine', image_url: swatch('#7fb2e5'), thumbnail_url: swatch('#7fb2e5'), origin_url: 'https://photos.example/eiffel', source: 'photos.example' },
  { title: 'Seine at noon', image_url: swatch('#5d9bd1'), thumbnail_url: swatch('#5d9bd1'), origin_url: 'https://photos.example/seine', source: 'photos.example' },
  { title: 'Not loadable', image_url: 'javascript:alert(1)', thumbnail_url: 'http://insecure.example/x.png', origin_url: 'javascript:alert(1)', source: 'bad.example' },
];
const WEB_ANSWER =
  "It's **sunny in Paris** today, with a high of 24 °C and a light westerly breeze [1]. " +
  'The evening stays dry, around 17 °C [2, 3].\n\n' +
  '- Morning: 15 °C, clear\n- Afternoon: 24 °C, sunny [1]\n- Evening: 17 °C\n\n' +
  'Raw markup stays text: <img src=x onerror="window.__xss=1"> <script>window.__xss=2</script> and a [made-up citation][9].';

const PLAIN_ANSWER =
  'Hello! I run **locally** on this computer, so your chats stay here. I can:\n\n' +
  '1. Answer questions and explain ideas\n2. Help you write and edit text\n3. Look things up on the web, with sources\n\n' +
  'For example, in JavaScript:\n\n```js\nconst greeting = "Grüße 😀";\nconsole.log(greeting);\n```\n\nWhat would you like to do?';

function localTimestamp(date = new Date()) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

function titleFrom(message) {
  const words = message.replace(/[^\p{L}\p{N}\s-]/gu, '').split(/\s+/).filter(Boolean).slice(0, 6);
  return words.join(' ').slice(0, 33).trim() || DEFAULT_TITLE;
}

// Splits text into pieces of a few words so it streams like model output.
function pieces(text) {
  return text.match(/\S*\s*/g).filter(Boolean).reduce((out, word, i) => {
    if (i % 2 === 0) out.push(word);
    else out[out.length - 1] += word;
    return out;
  }, []);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class FakeApi {
  constructor({ webDir, chunkDelayMs = 40 }) {
    this.webDir = path.resolve(webDir);
    this.chunkDelayMs = chunkDelayMs;
    this.chats = new Map();
    this.nextId = 1;
    this.model = { state: 'loading', message: 'Loading Gemma 4 into llama.cpp...' };
    this.events = []; // what happened, for the test's assertions
    this.down = false; // true: every request is dropped unanswered, as by a backend that went away
    this.server = http.createServer((req, res) => this.handle(req, res).catch((error) => {
      this.events.push(`server-error ${error.message}`);
      if (!res.headersSent) this.json(res, 500, { error: 'Internal server error' });
      else res.destroy();
    }));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}/`;
    return this.url;
  }

  async close() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  json(res, status, body) {
    const text = JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...COMMON_HEADERS });
    res.end(text);
  }

  chatObject(chat) {
    return { thread_id: chat.thread_id, title: chat.title, created_at: chat.created_at, last_updated: chat.last_updated, message_count: chat.turns.length };
  }

  createChat() {
    const now = localTimestamp();
    const chat = { thread_id: this.nextId++, title: DEFAULT_TITLE, created_at: now, last_updated: now, turns: [] };
    this.chats.set(chat.thread_id, chat);
    return chat;
  }

  async handle(req, res) {
    if (this.down) {
      req.socket.destroy();
      return;
    }
    const url = new URL(req.url, 'http://localhost');
    const route = url.pathname;
    if (req.method === 'GET' && route === '/api/state') {
      return this.json(res, 200, {
        model_label: 'Gemma 4 E2B (test)',
        model_path: '/models/test',
        auto_web: true,
        model_status: { state: this.model.state, message: this.model.message, loaded: this.model.state === 'ready', error: this.model.error || null },
      });
    }
    if (req.method === 'GET' && route === '/api/chats') {
      const current = /^\d+$/.test(url.searchParams.get('current') || '') ? Number(url.searchParams.get('current')) : null;
      const chats = [...this.chats.values()]
        .filter((c) => c.turns.length > 0 || c.thread_id === current)
        .sort((a, b) => (a.last_updated === b.last_updated ? b.thread_id - a.thread_id : a.last_updated < b.last_updated ? 1 : -1));
      return this.json(res, 200, { chats: chats.map((c) => this.chatObject(c)) });
    }
    if (req.method === 'POST' && route === '/api/chats') {
      return this.json(res, 200, { chat: this.chatObject(this.createChat()) });
    }
    if ((req.method === 'GET' || req.method === 'DELETE') && route.startsWith('/api/chats/')) {
      const match = /^\/api\/chats\/(\d+)$/.exec(route);
      if (!match) return this.json(res, 400, { error: 'Invalid chat id' });
      const id = Number(match[1]);
      const chat = this.chats.get(id);
      if (req.method === 'DELETE') {
        this.events.push(`delete ${id}`);
        return this.json(res, 200, { deleted: this.chats.delete(id) });
      }
      if (!chat) return this.json(res, 404, { error: 'Chat not found' });
      return this.json(res, 200, { chat: this.chatObject(chat), turns: chat.turns });
    }
    if (req.method === 'POST' && route === '/api/chat') return this.chatTurn(req, res);
    if (req.method === 'GET' && !route.startsWith('/api/')) return this.serveStatic(route, res);
    return this.json(res, 404, { error: 'Not found' });
  }

  serveStatic(route, res) {
    const relative = route === '/' ? 'index.html' : route.replace(/^\/+/, '');
    const target = path.resolve(this.webDir, relative);
    if (!target.startsWith(this.webDir + path.sep) || !fs.existsSync(target) || !fs.statSync(target).isFile()) {
      return this.json(res, 404, { error: 'Not found' });
    }
    const body = fs.readFileSync(target);
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(target)] || 'application/octet-stream',
      'Content-Length': body.length,
      'Cache-Control': 'no-store',
      'Content-Security-Policy': CSP,
      'Cross-Origin-Resource-Policy': 'same-origin',
      'Referrer-Policy': 'no-referrer',
      'X-Content-Type-Options': 'nosniff',
    });
    res.end(body);
  }

  async chatTurn(req, res) {
    let body;
    try {
      let raw = '';
      for await (const part of req) raw += part;
      body = raw ? JSON.parse(raw) : {};
      if (!body || typeof body !== 'object' || Array.isArray(body)) throw new Error('not an object');
    } catch {
      return this.json(res, 400, { error: 'Invalid JSON' });
    }
    const message = (typeof body.message === 'string' ? body.message : '').trim();
    const length = [...message].length;
    if (length > MAX_MESSAGE_CHARS) {
      return this.json(res, 413, { error: `Message is too long (${length.toLocaleString('en-US')} characters). Send at most 16,000 characters at a time.`, max_characters: MAX_MESSAGE_CHARS });
    }
    if (!message) return this.json(res, 400, { error: 'Message is required' });

    res.writeHead(200, {
      'Content-Type': 'text/event-stream; charset=utf-8',
      'Cache-Control': 'no-cache, no-transform',
      Pragma: 'no-cache',
      'X-Accel-Buffering': 'no',
      Connection: 'close',
    });
    let gone = false;
    res.on('close', () => {
      if (!res.writableFinished) {
        gone = true;
        this.events.push('client-disconnected');
      }
    });
    const write = async (text, { split = false } = {}) => {
      if (gone) return false;
      const bytes = Buffer.from(text, 'utf8');
      if (split && bytes.length > 8) {
        // Two writes with a pause, cutting wherever the middle falls (maybe inside a
        // UTF-8 sequence), so the page sees a frame spread over two reads.
        const cut = Math.floor(bytes.length / 2);
        res.write(bytes.subarray(0, cut));
        await sleep(5);
        if (gone) return false;
        res.write(bytes.subarray(cut));
      } else {
        res.write(bytes);
      }
      return !gone;
    };
    const send = (event, options) => write(`data: ${JSON.stringify(event)}\n\n`, options);

    await write(`: stream-open${' '.repeat(2048)}\n\n`);
    let chat = Number.isSafeInteger(body.thread_id) ? this.chats.get(body.thread_id) : undefined;
    if (!chat) chat = this.createChat();
    const firstTurn = chat.turns.length === 0 && chat.title === DEFAULT_TITLE;
    await send({ type: 'thread', thread_id: chat.thread_id, title: chat.title });
    if (this.model.state !== 'ready') {
      await send({ type: 'status', status: 'loading_model', message: 'Gemma is still starting. Your message will send when it is ready.' });
    }
    this.events.push(`turn ${chat.thread_id} ${message.slice(0, 40)}`);

    const lower = message.toLowerCase();
    const stream = async (text) => {
      let i = 0;
      for (const piece of pieces(text)) {
        if (i % 4 === 3 && !(await write(': keep-alive\n\n'))) return false;
        if (!(await send({ type: 'chunk', content: piece }, { split: i % 3 === 1 }))) return false;
        i += 1;
        await sleep(this.chunkDelayMs);
      }
      return true;
    };
    const save = (answer, extra = {}) => {
      chat.turns.push({ user_message: message, assistant_response: answer, assistant_images: extra.images || [], assistant_sources: extra.sources || [], assistant_search_query: extra.search_query || '' });
      chat.last_updated = localTimestamp();
      if (firstTurn) chat.title = titleFrom(message);
    };
    const complete = (persisted, extra = {}) => send({
      type: 'complete', thread_id: chat.thread_id, title: chat.title, persisted, trace_path: null, context: {},
      images: extra.images || [], sources: extra.sources || [], search_query: extra.search_query || '', generation: {},
    });

    if (lower.includes('story')) {
      // Streams until the page goes away; an answer cut short is never saved.
      const words = 'Once upon a time, in a valley where the wind carried the scent of pine, a young kestrel learned to hover. '.repeat(40);
      if (!(await stream(words))) return;
      await send({ type: 'warning', message: 'Generation reached the response token limit, so the partial answer was not saved into chat context.' });
      await complete(false);
    } else if (lower.includes('fail')) {
      await stream('Let me think about that');
      await send({ type: 'error', message: 'RuntimeError: the model stopped responding' });
    } else if (lower.includes('repeat')) {
      await stream('Again and again and again and again.');
      await send({ type: 'warning', message: 'Repeated output was stopped and not saved into chat context.' });
      await complete(false);
    } else if (lower.includes('weather')) {
      const query = 'Paris weather today';
      await send({ type: 'status', status: 'searching', query });
      await sleep(this.chunkDelayMs * 3);
      await send({ type: 'status', message: 'Reading 3 sources' });
      await send({ type: 'images', images: WEB_IMAGES });
      await sleep(this.chunkDelayMs * 3);
      await send({ type: 'chunk', content: WEB_ANSWER }, { split: true });
      const extra = { images: WEB_IMAGES, sources: WEB_SOURCES, search_query: query };
      save(WEB_ANSWER, extra);
      await complete(true, extra);
    } else {
      if (!(await stream(PLAIN_ANSWER))) return;
      save(PLAIN_ANSWER);
      await complete(true);
    }
    res.end();
  }
}

// The page's event-stream reader: frames split anywhere, comments, line endings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SseParser, parseEvent, readEventStream } from '../../web/sse.js';

const OPENING = `: stream-open${' '.repeat(2048)}\n\n`;
const STREAM =
  OPENING +
  'data: {"type": "thread", "thread_id": 7, "title": "New conversation"}\n\n' +
  ': keep-alive\n\n' +
  'data: {"type": "chunk", "content": "Grüße \\n 😀"}\n\n' +
  'data: {"type": "complete", "thread_id": 7}\n\n';
const EXPECTED = [
  '{"type": "thread", "thread_id": 7, "title": "New conversation"}',
  '{"type": "chunk", "content": "Grüße \\n 😀"}',
  '{"type": "complete", "thread_id": 7}',
];

function feed(pieces) {
  const parser = new SseParser();
  const out = [];
  for (const piece of pieces) out.push(...parser.push(piece));
  return out;
}

test('whole stream and every two-piece split give the same frames', () => {
  assert.deepEqual(feed([STREAM]), EXPECTED);
  for (let cut = 0; cut <= STREAM.length; cut += 1) {
    assert.deepEqual(feed([STREAM.slice(0, cut), STREAM.slice(cut)]), EXPECTED, `cut at ${cut}`);
  }
});

test('one character at a time', () => {
  assert.deepEqual(feed([...STREAM]), EXPECTED);
});

test('line endings, fields and frames the page ignores', () => {
  const cases = [
    { name: 'CRLF', input: 'data: {"a":1}\r\n\r\n', want: ['{"a":1}'] },
    { name: 'CR alone', input: 'data: {"a":1}\r\r', want: ['{"a":1}'] },
    { name: 'CRLF split between reads', input: ['data: x\r', '\n\r', '\n'], want: ['x'] },
    { name: 'no blank after colon', input: 'data:x\n\n', want: ['x'] },
    { name: 'multi-line data joins with LF', input: 'data: a\ndata: b\n\n', want: ['a\nb'] },
    { name: 'comment between data lines', input: 'data: a\n: note\ndata: b\n\n', want: ['a\nb'] },
    { name: 'other fields skipped', input: 'event: x\nid: 3\nretry: 10\ndata: y\n\n', want: ['y'] },
    { name: 'comments only', input: ': keep-alive\n\n: keep-alive\n\n', want: [] },
    { name: 'unterminated frame is held', input: 'data: partial\n', want: [] },
  ];
  for (const { name, input, want } of cases) {
    assert.deepEqual(feed(Array.isArray(input) ? input : [input]), want, name);
  }
});

test('event objects: only JSON objects with a string type', () => {
  assert.deepEqual(parseEvent('{"type": "chunk", "content": "x"}'), { type: 'chunk', content: 'x' });
  for (const bad of ['', 'not json', '[1]', '"chunk"', 'null', '{"type": 3}', '{"content": "x"}']) {
    assert.equal(parseEvent(bad), null, bad);
  }
});

test('byte stream: UTF-8 split inside a character, malformed frames skipped', async () => {
  const bytes = new TextEncoder().encode(STREAM + 'data: {broken\n\n' + 'data: {"type": "chunk", "content": "é"}\n\n');
  // Cut inside the four-byte emoji and inside the two-byte é.
  const emoji = Buffer.from(bytes).indexOf(Buffer.from('😀'));
  const acute = Buffer.from(bytes).lastIndexOf(Buffer.from('é'));
  const cuts = [0, 5, emoji + 1, emoji + 3, acute + 1, bytes.length];
  const body = new ReadableStream({
    start(controller) {
      for (let i = 1; i < cuts.length; i += 1) controller.enqueue(bytes.slice(cuts[i - 1], cuts[i]));
      controller.close();
    },
  });
  const events = [];
  await readEventStream(body, (event) => events.push(event));
  assert.deepEqual(
    events.map((e) => e.type),
    ['thread', 'chunk', 'complete', 'chunk'],
  );
  assert.equal(events[1].content, 'Grüße \n 😀');
  assert.equal(events[3].content, 'é');
});

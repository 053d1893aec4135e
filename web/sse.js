// Server-sent-events reading for a POSTed stream (EventSource can only GET).
// Frames may arrive split across reads at any byte; comment lines (": ...") are
// keep-alives and are skipped; only "data:" fields carry events.

export class SseParser {
  constructor() {
    this.buffer = '';
    this.data = [];
    this.pendingCr = false;
  }

  // Feeds decoded text; returns the data payloads of every frame it completed.
  push(text) {
    const out = [];
    let chunk = text;
    // A CR at the end of the previous piece may be the first half of a CRLF.
    if (this.pendingCr) {
      this.pendingCr = false;
      if (chunk.startsWith('\n')) chunk = chunk.slice(1);
    }
    this.buffer += chunk;
    let start = 0;
    for (;;) {
      const lf = this.buffer.indexOf('\n', start);
      const cr = this.buffer.indexOf('\r', start);
      let end;
      let next;
      if (cr !== -1 && (lf === -1 || cr < lf)) {
        end = cr;
        if (cr + 1 === this.buffer.length) {
          this.pendingCr = true;
          next = cr + 1;
        } else {
          next = this.buffer[cr + 1] === '\n' ? cr + 2 : cr + 1;
        }
      } else if (lf !== -1) {
        end = lf;
        next = lf + 1;
      } else {
        break;
      }
      this.line(this.buffer.slice(start, end), out);
      start = next;
    }
    this.buffer = this.buffer.slice(start);
    return out;
  }

  // The stream ended: a frame without its closing blank line is dropped, as
  // the event-stream format asks.
  end() {
    this.buffer = '';
    this.data = [];
    this.pendingCr = false;
    return [];
  }

  line(line, out) {
    if (line === '') {
      if (this.data.length > 0) out.push(this.data.join('\n'));
      this.data = [];
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon === -1 ? line : line.slice(0, colon);
    if (field !== 'data') return;
    let value = colon === -1 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    this.data.push(value);
  }
}

// Parses one frame's data as an event object; null for anything that is not a
// JSON object with a string "type".
export function parseEvent(data) {
  try {
    const event = JSON.parse(data);
    if (event && typeof event === 'object' && !Array.isArray(event) && typeof event.type === 'string') {
      return event;
    }
  } catch {
    // fall through: a malformed frame is skipped, not fatal
  }
  return null;
}

// Reads a fetch body to its end and calls onEvent for every event object.
// UTF-8 sequences split across reads are joined by the streaming decoder.
export async function readEventStream(body, onEvent) {
  const reader = body.getReader();
  const decoder = new TextDecoder('utf-8');
  const parser = new SseParser();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      const text = done ? decoder.decode() : decoder.decode(value, { stream: true });
      for (const data of parser.push(text)) {
        const event = parseEvent(data);
        if (event) onEvent(event);
      }
      if (done) break;
    }
  } finally {
    parser.end();
    reader.releaseLock();
  }
}

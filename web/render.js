// Answer text to safe DOM: Markdown through marked, HTML through DOMPurify,
// then "[n]" citations turned into links to the turn's sources.
import { Marked } from './vendor/marked.js';
import DOMPurify from './vendor/purify.js';

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => ESCAPES[c]);

const markdown = new Marked({ gfm: true, breaks: false, async: false });
markdown.use({
  renderer: {
    // HTML written by the model is shown as the text it is, never as markup.
    html(token) {
      const text = escapeHtml(token.text);
      return token.block ? `<p>${text}</p>\n` : text;
    },
    // Remote images named by the model are not loaded; they become links.
    image(token) {
      const label = escapeHtml(token.text || token.href || 'image');
      return `<a href="${escapeHtml(token.href || '')}">${label}</a>`;
    },
  },
});

const SAFE_LINK = /^(?:https?:|mailto:)/i;

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    const href = node.getAttribute('href') || '';
    if (!SAFE_LINK.test(href)) {
      node.removeAttribute('href');
    } else {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  }
});

const PURIFY_OPTIONS = {
  RETURN_DOM_FRAGMENT: true,
  FORBID_TAGS: ['style', 'img', 'svg', 'math', 'form', 'input', 'button', 'textarea', 'select', 'iframe'],
  FORBID_ATTR: ['style', 'class', 'id'],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:)/i,
};

export function safeHttpUrl(value) {
  if (typeof value !== 'string') return '';
  try {
    const url = new URL(value);
    return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : '';
  } catch {
    return '';
  }
}

// Image addresses the page may load: the content-security policy admits
// https: and data: images only.
export function safeImageUrl(value) {
  if (typeof value !== 'string') return '';
  if (/^data:image\/(?:png|jpeg|gif|webp|svg\+xml)[;,]/i.test(value)) return value;
  try {
    const url = new URL(value);
    return url.protocol === 'https:' ? url.href : '';
  } catch {
    return '';
  }
}

// Source number -> {title, url} for the sources that carry a usable link.
export function sourceIndex(sources) {
  const index = new Map();
  if (!Array.isArray(sources)) return index;
  for (const source of sources) {
    if (!source || typeof source !== 'object') continue;
    const number = Number(source.number);
    const url = safeHttpUrl(source.url);
    if (Number.isInteger(number) && url) index.set(number, { title: String(source.title || url), url });
  }
  return index;
}

const CITATION = /\[(\d{1,3}(?:\s*,\s*\d{1,3})*)\]/g;

function linkCitations(root, index) {
  if (index.size === 0) return;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
    acceptNode(node) {
      for (let el = node.parentNode; el && el !== root; el = el.parentNode) {
        if (el.nodeName === 'A' || el.nodeName === 'CODE' || el.nodeName === 'PRE') return NodeFilter.FILTER_REJECT;
      }
      CITATION.lastIndex = 0;
      return CITATION.test(node.nodeValue) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT;
    },
  });
  const nodes = [];
  while (walker.nextNode()) nodes.push(walker.currentNode);
  for (const node of nodes) {
    const text = node.nodeValue;
    const parts = document.createDocumentFragment();
    let last = 0;
    let changed = false;
    for (const match of text.matchAll(CITATION)) {
      const numbers = match[1].split(',').map((n) => Number(n.trim()));
      if (!numbers.every((n) => index.has(n))) continue;
      parts.append(text.slice(last, match.index));
      for (const n of numbers) {
        const source = index.get(n);
        const link = document.createElement('a');
        link.className = 'cite';
        link.href = source.url;
        link.target = '_blank';
        link.rel = 'noopener noreferrer';
        link.title = source.title;
        link.textContent = String(n);
        link.setAttribute('aria-label', `Source ${n}: ${source.title}`);
        parts.append(link);
      }
      last = match.index + match[0].length;
      changed = true;
    }
    if (!changed) continue;
    parts.append(text.slice(last));
    node.replaceWith(parts);
  }
}

// Renders answer text into `target`, replacing what it held.
export function renderAnswer(target, text, sources) {
  const html = markdown.parse(String(text || ''));
  const fragment = DOMPurify.sanitize(html, PURIFY_OPTIONS);
  linkCitations(fragment, sourceIndex(sources));
  target.replaceChildren(fragment);
}

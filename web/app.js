// The chat page: chat list, one conversation, the composer and the model's state.
import { readEventStream } from './sse.js';
import { renderAnswer, safeHttpUrl, safeImageUrl, sourceIndex } from './render.js';

const MAX_MESSAGE_CHARS = 16000;
const COUNTER_FROM = 14000; // the counter shows once a message nears the limit
const DEFAULT_TITLE = 'New conversation';
const POLL_LOADING_MS = 1000;
const POLL_IDLE_MS = 4000;
const POLL_OFFLINE_MS = 3000;
const HEALTH_MS = 10000; // once the model has settled, a light check that the backend is still there

const $ = (id) => document.getElementById(id);
const els = {
  app: $('app'),
  sidebar: $('sidebar'),
  scrim: $('scrim'),
  openSidebar: $('open-sidebar'),
  closeSidebar: $('close-sidebar'),
  newChat: $('new-chat'),
  newChatTop: $('new-chat-top'),
  chatList: $('chat-list'),
  chatListEmpty: $('chat-list-empty'),
  title: $('chat-title'),
  modelState: $('model-state'),
  modelLabel: $('model-label'),
  modelDetail: $('model-detail'),
  transcript: $('transcript'),
  emptyState: $('empty-state'),
  emptyDetail: $('empty-detail'),
  messages: $('messages'),
  notice: $('notice'),
  message: $('message'),
  send: $('send'),
  stop: $('stop'),
  counter: $('counter'),
  confirm: $('confirm-delete'),
  confirmText: $('confirm-text'),
  confirmOk: $('confirm-ok'),
  confirmCancel: $('confirm-cancel'),
};

const page = {
  currentId: null,
  chats: [],
  turn: null, // the running chat turn, if any
  openToken: 0,
  pollTimer: null,
  pollChain: 0,
  modelState: 'unknown',
  networkNotice: false, // the notice shown reports an unreachable backend
};

const numberFormat = new Intl.NumberFormat('en-US');

function countCodePoints(text) {
  let n = 0;
  for (const _ of text) n += 1;
  return n;
}

class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

async function api(path, options = {}) {
  const response = await fetch(path, {
    credentials: 'same-origin',
    ...options,
    headers: { Accept: 'application/json', ...(options.headers || {}) },
  });
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (!response.ok) {
    const text = body && typeof body.error === 'string' ? body.error : `Request failed (${response.status})`;
    throw new ApiError(text, response.status);
  }
  return body || {};
}

// ---- notices ---------------------------------------------------------------

// `network`: the notice reports an unreachable backend, so it goes when the backend returns.
function showNotice(text, network = false) {
  els.notice.textContent = text;
  els.notice.hidden = false;
  page.networkNotice = network;
}

function hideNotice() {
  els.notice.hidden = true;
  els.notice.textContent = '';
  page.networkNotice = false;
}

// fetch rejects (rather than answering with a status) only when the backend was not reached.
function unreachable(error) {
  return !(error instanceof ApiError) && !(error && error.name === 'AbortError');
}

// A request did not reach the backend: check at once rather than at the next health check.
function checkBackendNow() {
  if (page.modelState !== 'offline') pollModelState(true);
}

function showFailure(prefix, error) {
  showNotice(`${prefix}: ${error.message}`, unreachable(error));
  if (unreachable(error)) checkBackendNow();
}

// ---- model state -----------------------------------------------------------

function showModelState(report) {
  const status = (report && report.model_status) || {};
  const state = typeof status.state === 'string' ? status.state : 'unknown';
  page.modelState = state;
  els.modelState.dataset.state = state;
  els.modelLabel.textContent = (report && report.model_label) || 'Local model';
  els.emptyDetail.textContent = report && report.auto_web
    ? 'Ask anything. Answers are written by the model on this computer; questions that need current facts are looked up on the web, with sources.'
    : 'Ask anything. Answers are written by the model on this computer.';
  let detail;
  let tooltip = '';
  switch (state) {
    case 'ready':
      detail = 'Ready';
      break;
    case 'loading':
      detail = status.message || 'Loading…';
      break;
    case 'error':
      detail = 'Failed to load';
      tooltip = String(status.error || status.message || '');
      break;
    case 'idle':
      detail = 'Loads with the first message';
      break;
    default:
      detail = '';
  }
  els.modelDetail.textContent = detail;
  els.modelState.title = tooltip || `${els.modelLabel.textContent}${detail ? ` · ${detail}` : ''}`;
}

function showServerOffline() {
  page.modelState = 'offline';
  els.modelState.dataset.state = 'offline';
  els.modelDetail.textContent = 'Backend not reachable';
}

async function refreshModelState() {
  const wasOffline = page.modelState === 'offline';
  try {
    showModelState(await api('/api/state'));
    if (wasOffline) {
      // Back: notices about the outage are stale now.
      if (page.networkNotice) hideNotice();
      refreshChats();
    }
  } catch {
    showServerOffline();
  }
  return page.modelState;
}

// Polls /api/state quickly until the model is ready or has failed, then every HEALTH_MS.
function pollModelState(now = false) {
  clearTimeout(page.pollTimer);
  // One chain of checks: a check still in flight when a new chain starts ends its own.
  const chain = ++page.pollChain;
  const tick = async () => {
    const state = await refreshModelState();
    if (chain !== page.pollChain) return;
    let delay = null;
    if (state === 'loading') delay = POLL_LOADING_MS;
    else if (state === 'idle' || state === 'unknown') delay = page.turn ? POLL_LOADING_MS : POLL_IDLE_MS;
    else if (state === 'offline') delay = POLL_OFFLINE_MS;
    else delay = HEALTH_MS;
    page.pollTimer = setTimeout(tick, delay);
  };
  page.pollTimer = setTimeout(tick, now ? 0 : POLL_LOADING_MS);
}

// ---- chat list -------------------------------------------------------------

// The store's time stamps are local times without a zone.
function parseLocalTime(text) {
  const match = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2}))?/.exec(String(text || ''));
  if (!match) return null;
  const [, y, mo, d, h, mi, s] = match.map(Number);
  return new Date(y, mo - 1, d, h, mi, s || 0);
}

function dayGroup(date, now = new Date()) {
  if (!date) return 'Older';
  const startOfToday = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const days = Math.floor((startOfToday - new Date(date.getFullYear(), date.getMonth(), date.getDate())) / 86400000);
  if (days <= 0) return 'Today';
  if (days === 1) return 'Yesterday';
  if (days < 7) return 'Previous 7 days';
  if (days < 30) return 'Previous 30 days';
  return 'Older';
}

function chatTitle(chat) {
  const title = chat && typeof chat.title === 'string' ? chat.title.trim() : '';
  return title || DEFAULT_TITLE;
}

function renderChatList() {
  const groups = new Map();
  for (const chat of page.chats) {
    const group = dayGroup(parseLocalTime(chat.last_updated));
    if (!groups.has(group)) groups.set(group, []);
    groups.get(group).push(chat);
  }
  const nodes = [];
  for (const [group, chats] of groups) {
    const section = document.createElement('section');
    section.className = 'chat-group';
    const heading = document.createElement('h2');
    heading.textContent = group;
    const list = document.createElement('ul');
    for (const chat of chats) list.append(chatListItem(chat));
    section.append(heading, list);
    nodes.push(section);
  }
  els.chatList.replaceChildren(...nodes);
  els.chatListEmpty.hidden = page.chats.length > 0;
}

function chatListItem(chat) {
  const item = document.createElement('li');
  item.className = 'chat-item';
  item.dataset.id = String(chat.thread_id);
  const active = chat.thread_id === page.currentId;
  if (active) item.classList.add('active');

  const open = document.createElement('button');
  open.type = 'button';
  open.className = 'chat-open';
  open.textContent = chatTitle(chat);
  open.title = chatTitle(chat);
  if (active) open.setAttribute('aria-current', 'page');
  open.addEventListener('click', () => openChat(chat.thread_id));

  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'chat-delete';
  remove.setAttribute('aria-label', `Delete chat “${chatTitle(chat)}”`);
  remove.title = 'Delete chat';
  remove.addEventListener('click', (event) => {
    event.stopPropagation();
    deleteChat(chat);
  });
  item.append(open, remove);
  return item;
}

async function refreshChats() {
  const query = page.currentId !== null ? `?current=${encodeURIComponent(page.currentId)}` : '';
  try {
    const body = await api(`/api/chats${query}`);
    page.chats = Array.isArray(body.chats) ? body.chats : [];
    renderChatList();
  } catch (error) {
    showFailure('Could not load the chat list', error);
  }
}

// ---- conversation view -----------------------------------------------------

function setTitle(title) {
  const text = title && title !== DEFAULT_TITLE ? title : page.currentId === null ? 'New chat' : DEFAULT_TITLE;
  els.title.textContent = text;
  document.title = text === 'New chat' ? 'Kestrane' : `${text} · Kestrane`;
}

function setLocation(id) {
  const hash = id === null ? '' : `#chat-${id}`;
  if (window.location.hash !== hash) {
    window.history.replaceState(null, '', hash || window.location.pathname + window.location.search);
  }
}

function chatIdFromLocation() {
  const match = /^#chat-(\d{1,16})$/.exec(window.location.hash);
  const id = match ? Number(match[1]) : NaN;
  return Number.isSafeInteger(id) ? id : null;
}

function updateEmptyState() {
  els.emptyState.hidden = els.messages.childElementCount > 0;
}

function nearBottom() {
  const t = els.transcript;
  return t.scrollHeight - t.scrollTop - t.clientHeight < 80;
}

// The transcript follows new content while the reader is at its end; scrolling up
// to read stops that until they scroll back down.
let followTranscript = true;
let autoScrollTop = -1;

function pinToBottom() {
  els.transcript.scrollTop = els.transcript.scrollHeight;
  autoScrollTop = els.transcript.scrollTop;
}

function scrollToBottom() {
  followTranscript = true;
  pinToBottom();
}

els.transcript.addEventListener('scroll', () => {
  // Our own scrolling says nothing about where the reader wants to be.
  if (els.transcript.scrollTop === autoScrollTop) return;
  followTranscript = nearBottom();
});
new ResizeObserver(() => {
  if (followTranscript) pinToBottom();
}).observe(els.messages);

function addUserMessage(text) {
  const article = document.createElement('article');
  article.className = 'message user';
  const bubble = document.createElement('div');
  bubble.className = 'bubble';
  bubble.textContent = text;
  article.append(bubble);
  els.messages.append(article);
  updateEmptyState();
  return article;
}

// One answer in the transcript; streamed into while its turn runs.
class AnswerView {
  constructor() {
    this.text = '';
    this.sources = [];
    this.images = [];
    this.renderPending = false;

    this.root = document.createElement('article');
    this.root.className = 'message assistant';
    const avatar = document.createElement('div');
    avatar.className = 'avatar';
    avatar.setAttribute('aria-hidden', 'true');
    const body = document.createElement('div');
    body.className = 'bubble';

    this.queryEl = document.createElement('div');
    this.queryEl.className = 'search-query';
    this.queryEl.hidden = true;

    this.statusEl = document.createElement('div');
    this.statusEl.className = 'status';
    this.statusEl.setAttribute('role', 'status');
    this.statusEl.hidden = true;

    this.answerEl = document.createElement('div');
    this.answerEl.className = 'answer markdown';

    this.imagesEl = document.createElement('div');
    this.imagesEl.className = 'images';
    this.imagesEl.hidden = true;

    this.sourcesEl = document.createElement('div');
    this.sourcesEl.className = 'sources';
    this.sourcesEl.hidden = true;

    this.notesEl = document.createElement('div');
    this.notesEl.className = 'notes';

    this.actionsEl = document.createElement('div');
    this.actionsEl.className = 'message-actions';
    const copy = document.createElement('button');
    copy.type = 'button';
    copy.className = 'copy';
    copy.textContent = 'Copy';
    copy.addEventListener('click', () => this.copy(copy));
    this.actionsEl.append(copy);

    body.append(this.queryEl, this.statusEl, this.answerEl, this.imagesEl, this.sourcesEl, this.notesEl, this.actionsEl);
    this.root.append(avatar, body);
    els.messages.append(this.root);
    updateEmptyState();
  }

  startStreaming() {
    this.root.classList.add('streaming');
    this.root.setAttribute('aria-busy', 'true');
  }

  appendText(text) {
    if (!text) return;
    this.text += text;
    this.statusEl.hidden = true;
    this.root.classList.add('has-text');
    this.scheduleRender();
  }

  scheduleRender() {
    if (this.renderPending) return;
    this.renderPending = true;
    requestAnimationFrame(() => {
      this.renderPending = false;
      this.render();
    });
  }

  render() {
    renderAnswer(this.answerEl, this.text, this.sources);
  }

  setStatus(text) {
    if (!text) return;
    this.statusEl.replaceChildren();
    const spinner = document.createElement('span');
    spinner.className = 'spinner';
    spinner.setAttribute('aria-hidden', 'true');
    const label = document.createElement('span');
    label.textContent = text;
    this.statusEl.append(spinner, label);
    this.statusEl.hidden = false;
  }

  setSearchQuery(query) {
    if (typeof query !== 'string' || !query.trim()) return;
    const label = document.createElement('span');
    label.className = 'search-label';
    label.textContent = 'Searched the web for';
    const q = document.createElement('q');
    q.textContent = query.trim();
    this.queryEl.replaceChildren(label, q);
    this.queryEl.hidden = false;
  }

  setImages(images) {
    if (!Array.isArray(images)) return;
    const figures = [];
    for (const image of images) {
      const record = typeof image === 'string' ? { image_url: image } : image;
      if (!record || typeof record !== 'object') continue;
      const src = safeImageUrl(record.thumbnail_url) || safeImageUrl(record.image_url);
      if (!src) continue;
      const href = safeHttpUrl(record.origin_url) || safeHttpUrl(record.image_url);
      const figure = document.createElement('figure');
      const img = document.createElement('img');
      img.src = src;
      img.alt = typeof record.title === 'string' ? record.title : '';
      img.loading = 'lazy';
      img.referrerPolicy = 'no-referrer';
      img.addEventListener('error', () => figure.remove());
      const frame = href ? document.createElement('a') : document.createElement('div');
      if (href) {
        frame.href = href;
        frame.target = '_blank';
        frame.rel = 'noopener noreferrer';
      }
      frame.append(img);
      figure.append(frame);
      if (record.source) {
        const caption = document.createElement('figcaption');
        caption.textContent = String(record.source);
        figure.append(caption);
      }
      figures.push(figure);
      if (figures.length >= 8) break;
    }
    this.images = images;
    this.imagesEl.replaceChildren(...figures);
    this.imagesEl.hidden = figures.length === 0;
  }

  setSources(sources) {
    this.sources = Array.isArray(sources) ? sources : [];
    const index = sourceIndex(this.sources);
    if (index.size === 0) {
      this.sourcesEl.hidden = true;
      return;
    }
    const heading = document.createElement('h3');
    heading.textContent = 'Sources';
    const list = document.createElement('ol');
    for (const [number, source] of [...index].sort((a, b) => a[0] - b[0])) {
      const item = document.createElement('li');
      const mark = document.createElement('span');
      mark.className = 'source-number';
      mark.textContent = String(number);
      const link = document.createElement('a');
      link.href = source.url;
      link.target = '_blank';
      link.rel = 'noopener noreferrer';
      link.textContent = source.title;
      const host = document.createElement('span');
      host.className = 'source-host';
      host.textContent = new URL(source.url).hostname.replace(/^www\./, '');
      item.append(mark, link, host);
      list.append(item);
    }
    this.sourcesEl.replaceChildren(heading, list);
    this.sourcesEl.hidden = false;
  }

  addNote(kind, text, label) {
    const note = document.createElement('p');
    note.className = `note ${kind}`;
    if (label) {
      const tag = document.createElement('strong');
      tag.textContent = label;
      note.append(tag, ' ');
    }
    note.append(String(text || ''));
    if (kind === 'error') note.setAttribute('role', 'alert');
    this.notesEl.append(note);
  }

  finish() {
    this.root.classList.remove('streaming');
    this.root.removeAttribute('aria-busy');
    this.statusEl.hidden = true;
    this.render();
    if (!this.text) this.root.classList.add('no-text');
  }

  async copy(button) {
    try {
      await navigator.clipboard.writeText(this.text);
      button.textContent = 'Copied';
    } catch {
      button.textContent = 'Copy failed';
    }
    setTimeout(() => {
      button.textContent = 'Copy';
    }, 1500);
  }
}

function clearConversation() {
  els.messages.replaceChildren();
  updateEmptyState();
}

// ---- chat turn -------------------------------------------------------------

function setBusy(busy) {
  els.send.hidden = busy;
  els.stop.hidden = !busy;
  els.app.classList.toggle('busy', busy);
  updateComposer();
}

function updateComposer() {
  const text = els.message.value.trim();
  const count = countCodePoints(text);
  const over = count > MAX_MESSAGE_CHARS;
  if (count >= COUNTER_FROM) {
    els.counter.hidden = false;
    els.counter.textContent = over
      ? `${numberFormat.format(count)} / ${numberFormat.format(MAX_MESSAGE_CHARS)} characters: too long to send`
      : `${numberFormat.format(count)} / ${numberFormat.format(MAX_MESSAGE_CHARS)} characters`;
    els.counter.classList.toggle('over', over);
  } else {
    els.counter.hidden = true;
    els.counter.classList.remove('over');
  }
  els.send.disabled = page.turn !== null || count === 0 || over;
  // Grow with the text up to the cap set in the style sheet.
  els.message.style.height = 'auto';
  els.message.style.height = `${els.message.scrollHeight}px`;
}

function handleEvent(turn, event) {
  const view = turn.view;
  switch (event.type) {
    case 'thread': {
      const id = Number(event.thread_id);
      if (Number.isSafeInteger(id)) {
        turn.threadId = id;
        if (page.turn === turn) {
          page.currentId = id;
          setLocation(id);
          setTitle(event.title);
          refreshChats();
        }
      }
      break;
    }
    case 'status':
      if (event.status === 'searching') {
        view.setSearchQuery(event.query);
        view.setStatus('Searching the web…');
      } else if (typeof event.message === 'string') {
        view.setStatus(event.message);
        if (event.status === 'loading_model') pollModelState(true);
      }
      break;
    case 'chunk':
      if (typeof event.content === 'string') view.appendText(event.content);
      break;
    case 'images':
      view.setImages(event.images);
      break;
    case 'warning':
      turn.warned = true;
      view.addNote('warning', event.message, 'Not saved.');
      break;
    case 'error':
      turn.errored = true;
      view.addNote('error', event.message, 'Error.');
      break;
    case 'complete':
      turn.completed = true;
      if (Array.isArray(event.images) && event.images.length) view.setImages(event.images);
      view.setSources(event.sources);
      if (typeof event.search_query === 'string') view.setSearchQuery(event.search_query);
      if (event.persisted === false && !turn.warned && !turn.errored && view.text) {
        view.addNote('warning', 'This answer was not saved to the chat.', 'Not saved.');
      }
      if (page.turn === turn && typeof event.title === 'string') setTitle(event.title);
      break;
    default:
      break;
  }
}

async function sendMessage() {
  if (page.turn) return;
  const text = els.message.value.trim();
  if (!text) return;
  const count = countCodePoints(text);
  if (count > MAX_MESSAGE_CHARS) {
    showNotice(`This message is ${numberFormat.format(count)} characters long. Send at most ${numberFormat.format(MAX_MESSAGE_CHARS)} characters at a time.`);
    return;
  }
  hideNotice();
  const draft = els.message.value;
  const userEl = addUserMessage(text);
  const view = new AnswerView();
  view.startStreaming();
  scrollToBottom();
  const turn = { view, controller: new AbortController(), threadId: page.currentId, completed: false, errored: false, warned: false, stopped: false };
  page.turn = turn;
  els.message.value = '';
  setBusy(true);

  const body = { message: text };
  if (page.currentId !== null) body.thread_id = page.currentId;
  // Nothing was started: the draft goes back for editing or sending again.
  const giveBack = () => {
    userEl.remove();
    view.root.remove();
    updateEmptyState();
    if (!els.message.value) els.message.value = draft;
  };
  let response = null;
  try {
    response = await fetch('/api/chat', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', Accept: 'text/event-stream' },
      body: JSON.stringify(body),
      signal: turn.controller.signal,
    });
    const type = response.headers.get('Content-Type') || '';
    if (!response.ok || !type.startsWith('text/event-stream')) {
      let message = `The message could not be sent (status ${response.status}).`;
      try {
        const answer = await response.json();
        if (answer && typeof answer.error === 'string') message = answer.error;
      } catch {
        // keep the status text
      }
      giveBack();
      showNotice(message);
      turn.errored = true;
      return;
    }
    await readEventStream(response.body, (event) => handleEvent(turn, event));
    if (!turn.completed && !turn.errored && !turn.stopped) {
      view.addNote('error', 'The connection closed before the answer was complete.', 'Error.');
    }
  } catch (error) {
    const reason = error && error.message ? error.message : String(error);
    if (turn.stopped || (error && error.name === 'AbortError')) {
      view.addNote('info', 'This answer was not saved.', 'Stopped.');
    } else if (!response) {
      giveBack();
      turn.errored = true;
      showNotice(`The message was not sent: the backend could not be reached (${reason}).`, true);
      checkBackendNow();
    } else {
      view.addNote('error', `The backend could not be reached (${reason}).`, 'Error.');
      checkBackendNow();
    }
  } finally {
    view.finish();
    if (page.turn === turn) {
      page.turn = null;
      setBusy(false);
    }
    if (response) refreshChats();
    if (page.modelState !== 'ready') pollModelState(true);
  }
}

function stopTurn() {
  const turn = page.turn;
  if (!turn) return;
  turn.stopped = true;
  turn.controller.abort();
  page.turn = null;
  setBusy(false);
}

// ---- navigation ------------------------------------------------------------

function closeSidebar() {
  els.app.classList.remove('sidebar-open');
  els.scrim.hidden = true;
  els.openSidebar.setAttribute('aria-expanded', 'false');
}

function openSidebar() {
  els.app.classList.add('sidebar-open');
  els.scrim.hidden = false;
  els.openSidebar.setAttribute('aria-expanded', 'true');
  const first = els.chatList.querySelector('.active .chat-open') || els.newChat;
  first.focus();
}

function newChat() {
  stopTurn();
  page.openToken += 1;
  page.currentId = null;
  setLocation(null);
  clearConversation();
  hideNotice();
  setTitle(null);
  renderChatList();
  closeSidebar();
  els.message.focus();
}

async function openChat(id) {
  if (page.turn) stopTurn();
  const token = ++page.openToken;
  hideNotice();
  closeSidebar();
  try {
    const body = await api(`/api/chats/${encodeURIComponent(id)}`);
    if (token !== page.openToken) return;
    const chat = body.chat || {};
    page.currentId = Number(chat.thread_id);
    setLocation(page.currentId);
    setTitle(chat.title);
    clearConversation();
    for (const turn of Array.isArray(body.turns) ? body.turns : []) {
      addUserMessage(String(turn.user_message || ''));
      const view = new AnswerView();
      view.text = String(turn.assistant_response || '');
      view.setSearchQuery(turn.assistant_search_query);
      view.setImages(turn.assistant_images);
      view.setSources(turn.assistant_sources);
      view.finish();
    }
    renderChatList();
    scrollToBottom();
    els.message.focus();
  } catch (error) {
    if (token !== page.openToken) return;
    if (error instanceof ApiError && error.status === 404) {
      newChat();
      showNotice('That chat no longer exists.');
      refreshChats();
    } else {
      showFailure('Could not open the chat', error);
    }
  }
}

function confirmDelete(title) {
  return new Promise((resolve) => {
    const name = document.createElement('span');
    name.className = 'confirm-name';
    name.textContent = `“${title}”`;
    els.confirmText.replaceChildren(name, ' and all its messages will be deleted. This cannot be undone.');
    const finish = (value) => {
      els.confirmOk.removeEventListener('click', onOk);
      els.confirmCancel.removeEventListener('click', onCancel);
      els.confirm.removeEventListener('cancel', onEscape);
      els.confirm.removeEventListener('click', onBackdrop);
      if (els.confirm.open) els.confirm.close();
      resolve(value);
    };
    const onOk = () => finish(true);
    const onCancel = () => finish(false);
    const onEscape = (event) => {
      event.preventDefault();
      finish(false);
    };
    const onBackdrop = (event) => {
      if (event.target === els.confirm) finish(false);
    };
    els.confirmOk.addEventListener('click', onOk);
    els.confirmCancel.addEventListener('click', onCancel);
    els.confirm.addEventListener('cancel', onEscape);
    els.confirm.addEventListener('click', onBackdrop);
    els.confirm.showModal();
    els.confirmCancel.focus();
  });
}

async function deleteChat(chat) {
  const id = chat.thread_id;
  if (!(await confirmDelete(chatTitle(chat)))) return;
  try {
    await api(`/api/chats/${encodeURIComponent(id)}`, { method: 'DELETE' });
    if (page.currentId === id) newChat();
  } catch (error) {
    showFailure('Could not delete the chat', error);
  }
  refreshChats();
}

// ---- wiring ----------------------------------------------------------------

els.message.addEventListener('input', () => {
  hideNotice();
  updateComposer();
});
els.message.addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing && event.keyCode !== 229) {
    event.preventDefault();
    if (!els.send.disabled) sendMessage();
  }
});
els.send.addEventListener('click', sendMessage);
els.stop.addEventListener('click', () => {
  stopTurn();
  els.message.focus();
});
els.newChat.addEventListener('click', newChat);
els.newChatTop.addEventListener('click', newChat);
els.openSidebar.addEventListener('click', openSidebar);
els.closeSidebar.addEventListener('click', closeSidebar);
els.scrim.addEventListener('click', closeSidebar);

document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && !els.confirm.open) {
    if (els.app.classList.contains('sidebar-open')) closeSidebar();
    else if (page.turn) stopTurn();
  } else if ((event.ctrlKey || event.metaKey) && event.shiftKey && event.key.toLowerCase() === 'o') {
    event.preventDefault();
    newChat();
  }
});

// Back to the page: see at once whether the backend is still there.
window.addEventListener('focus', () => {
  if (page.modelState !== 'loading') pollModelState(true);
});

window.addEventListener('hashchange', () => {
  const id = chatIdFromLocation();
  if (id !== null && id !== page.currentId) openChat(id);
});

async function start() {
  setTitle(null);
  updateComposer();
  pollModelState(true);
  const id = chatIdFromLocation();
  if (id !== null) {
    page.currentId = id;
    await openChat(id);
  }
  await refreshChats();
  document.documentElement.dataset.ready = 'true';
  els.message.focus();
}

start();

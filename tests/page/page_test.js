// The chat page tried as a new user would, in headless Chromium.
//
//   node tests/page/page_test.js --web <runtime web folder> --screenshots <folder> [--url <backend>]
//
// Without --url (or KESTRANE_PAGE_URL) it serves the page from a scripted fake of the
// backend's API (fake_api.js) and also covers web answers, warnings and errors; with a
// URL it runs the common scenario against that backend.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';
import { FakeApi } from './fake_api.js';

const { values: args } = parseArgs({
  options: {
    web: { type: 'string' },
    screenshots: { type: 'string' },
    url: { type: 'string', default: process.env.KESTRANE_PAGE_URL || '' },
    browser: { type: 'string', default: process.env.KESTRANE_CHROMIUM || '/usr/bin/chromium' },
    headed: { type: 'boolean', default: false },
  },
});

const WAIT_MS = 30000;  // each step's patience: only a hang reaches it, on a busy machine too
const started = Date.now();
const shotsDir = path.resolve(args.screenshots || path.join(process.cwd(), 'page-screenshots'));
fs.mkdirSync(shotsDir, { recursive: true });

let fake = null;
let baseUrl = args.url;
if (!baseUrl) {
  if (!args.web) throw new Error('--web <runtime web folder> is needed when no --url is given');
  for (const file of ['index.html', 'app.js', 'vendor/marked.js', 'vendor/purify.js']) {
    if (!fs.existsSync(path.join(args.web, file))) {
      throw new Error(`${path.join(args.web, file)} is missing: build the kestrane_web target (and run scripts/setup.sh for the vendor files)`);
    }
  }
  fake = new FakeApi({ webDir: args.web });
  baseUrl = await fake.start();
}
if (!fs.existsSync(args.browser)) throw new Error(`no browser at ${args.browser}: install Debian's chromium (scripts/setup.sh)`);

const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrane-page-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: args.browser,
  headless: !args.headed,
  viewport: { width: 1280, height: 820 },
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ].filter((a) => !(args.headed && a === '--headless')),
});
context.setDefaultTimeout(WAIT_MS);
const page = context.pages()[0] || (await context.newPage());

// Anything the page logs as an error (a CSP refusal, an exception) fails the run.
const problems = [];
page.on('console', (message) => {
  if (message.type() === 'error') problems.push(`console: ${message.text()}`);
});
page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));

const steps = [];
async function step(name, body) {
  const t0 = Date.now();
  try {
    await body();
    steps.push(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (error) {
    steps.push(`FAIL ${name}: ${error.message}`);
    throw error;
  }
}
// Transitions are run to their end so a drawer is never caught half open.
const shoot = (name) => page.screenshot({ path: path.join(shotsDir, `${name}.png`), animations: 'disabled' });

const composer = page.locator('#message');
const lastAnswer = page.locator('.message.assistant').last();
const sidebarItems = page.locator('#chat-list .chat-item');

async function apiGet(route) {
  const response = await page.request.get(new URL(route, baseUrl).href);
  return { status: response.status(), body: await response.json() };
}

// Records, inside the page, whether an answer showed text while its turn was still running.
async function watchStreaming() {
  await page.evaluate(() => {
    window.__sawStreamingText = false;
    window.__streamWatch?.disconnect();
    const check = () => {
      if (document.querySelector('.message.assistant.streaming.has-text .answer')?.textContent.trim()) {
        window.__sawStreamingText = true;
      }
    };
    window.__streamWatch = new MutationObserver(check);
    window.__streamWatch.observe(document.getElementById('messages'), { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

async function send(text) {
  await composer.fill(text);
  await composer.press('Enter');
}

async function waitTurnEnd() {
  await page.waitForFunction(() => !document.querySelector('.message.assistant.streaming') && document.getElementById('stop').hidden, null, { timeout: 20000 });
}

// The page's timers run on a clock the test can move forward (the backend health check runs
// every 10 s); it keeps real time otherwise.
if (fake) await page.clock.install();

try {
  await step('open the page', async () => {
    await page.goto(baseUrl);
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    assert.equal(await page.title(), 'Kestrane');
    await page.locator('#empty-state').waitFor({ state: 'visible' });
    await page.locator('#model-label').filter({ hasNotText: 'Connecting' }).waitFor();
    if (fake) {
      assert.equal(await page.locator('#model-state').getAttribute('data-state'), 'loading');
      assert.match(await page.locator('#model-detail').textContent(), /Loading Gemma 4/);
    }
    await shoot('01-empty-loading');
  });

  await step('answer rendering: Markdown kept, markup and unsafe links dropped', async () => {
    const results = await page.evaluate(async () => {
      const { renderAnswer } = await import('./render.js');
      const sources = [
        { number: 1, title: 'One', url: 'https://one.example/a' },
        { number: 2, title: 'Two', url: 'https://two.example/b' },
        { number: 3, title: 'Bad', url: 'javascript:alert(3)' },
      ];
      const cases = {
        scriptLink: '[click](javascript:alert(1))',
        rawAnchor: '<a href="javascript:alert(1)">x</a> and <iframe src="https://x.example"></iframe>',
        image: '![pixel](https://tracker.example/p.png)',
        citations: 'Both [1][2], a list [1, 2], a bad source [3], an unknown [4], code `[1]`.',
        autolink: 'See https://docs.example/page for more.',
      };
      const out = {};
      for (const [name, text] of Object.entries(cases)) {
        const box = document.createElement('div');
        renderAnswer(box, text, sources);
        out[name] = {
          html: box.innerHTML,
          text: box.textContent,
          links: [...box.querySelectorAll('a')].map((a) => ({ href: a.getAttribute('href'), cite: a.classList.contains('cite'), target: a.target, rel: a.rel, text: a.textContent })),
          elements: box.querySelectorAll('img, iframe, script').length,
        };
      }
      return out;
    });
    assert.deepEqual(results.scriptLink.links.map((l) => l.href), [null], 'a javascript: link loses its address');
    assert.equal(results.rawAnchor.links.length, 0);
    assert.equal(results.rawAnchor.elements, 0);
    assert.match(results.rawAnchor.text, /<a href="javascript:alert\(1\)">x<\/a>/, 'raw markup is shown as text');
    assert.equal(results.image.elements, 0, 'model-named images are not loaded');
    assert.deepEqual(results.image.links.map((l) => l.href), ['https://tracker.example/p.png']);
    assert.deepEqual(
      results.citations.links.map((l) => [l.text, l.href, l.cite]),
      [['1', 'https://one.example/a', true], ['2', 'https://two.example/b', true], ['1', 'https://one.example/a', true], ['2', 'https://two.example/b', true]],
    );
    assert.match(results.citations.text, /a bad source \[3\], an unknown \[4\], code \[1\]\./);
    assert.deepEqual(results.autolink.links.map((l) => [l.href, l.target, l.rel]), [['https://docs.example/page', '_blank', 'noopener noreferrer']]);
  });

  if (fake) {
    await step('model state is polled until ready', async () => {
      fake.model = { state: 'ready', message: 'Model loaded. Generating...' };
      await page.locator('#model-state[data-state="ready"]').waitFor();
      assert.equal(await page.locator('#model-label').textContent(), 'Gemma 4 E2B (test)');
    });
  }

  let firstTitle = '';
  let firstId = null;
  await step('send a message: text streams in before the turn ends', async () => {
    await composer.click();
    await composer.pressSequentially('Hello there,');
    await composer.press('Shift+Enter');
    await composer.pressSequentially('what can you do?');
    assert.equal(await composer.inputValue(), 'Hello there,\nwhat can you do?', 'Shift+Enter adds a line');
    await watchStreaming();
    await composer.press('Enter');
    await page.locator('.message.user .bubble').first().filter({ hasText: 'what can you do?' }).waitFor();
    assert.equal(await composer.inputValue(), '', 'the composer empties on send');
    await page.locator('.message.assistant.streaming.has-text').waitFor();
    if (fake) {
      await page.locator('#stop').waitFor({ state: 'visible' });
      await shoot('02-streaming');
    }
    await waitTurnEnd();
    assert.ok(await page.evaluate(() => window.__sawStreamingText), 'answer text was visible while streaming');
    assert.ok((await lastAnswer.locator('.answer').textContent()).trim().length > 0);
    if (fake) {
      assert.equal(await lastAnswer.locator('.answer ol li').count(), 3, 'Markdown list rendered');
      assert.match(await lastAnswer.locator('.answer pre code').textContent(), /Grüße 😀/, 'code block with UTF-8 split across reads');
    }
  });

  await step('the chat shows in the sidebar with its title', async () => {
    firstId = await page.evaluate(() => Number(/^#chat-(\d+)$/.exec(location.hash)?.[1] ?? NaN));
    assert.ok(Number.isInteger(firstId), 'the location names the chat');
    const item = sidebarItems.filter({ has: page.locator(`[aria-current="page"]`) });
    const saved = (await apiGet(`/api/chats/${firstId}`)).body.turns.length > 0;
    // The demo model and the fake end their answers, so the first turn is kept and names
    // the chat.
    assert.ok(saved, 'the first turn was saved');
    await page.waitForFunction(() => {
      const open = document.querySelector('#chat-list .chat-item.active .chat-open');
      return open && open.textContent !== 'New conversation';
    });
    firstTitle = (await item.locator('.chat-open').textContent()).trim();
    assert.equal(await page.locator('#chat-title').textContent(), firstTitle);
    if (fake) assert.equal(firstTitle, 'Hello there what can you do');
  });

  if (fake) {
    await step('a web answer: query, images, linked citations, no raw HTML', async () => {
      await send("What's the weather in Paris today?");
      await lastAnswer.locator('.search-query q').filter({ hasText: 'Paris weather today' }).waitFor();
      await waitTurnEnd();
      const cites = lastAnswer.locator('.answer a.cite');
      assert.equal(await cites.count(), 4, '[1], [2, 3] and [1] are linked; [9] names no source');
      assert.equal(await cites.first().getAttribute('href'), 'https://meteofrance.example/paris');
      assert.equal(await cites.first().getAttribute('target'), '_blank');
      assert.match(await lastAnswer.locator('.answer').textContent(), /\[made-up citation\]\[9\]/);
      assert.equal(await lastAnswer.locator('.images img').count(), 2, 'unsafe image addresses are skipped');
      assert.equal(await lastAnswer.locator('.sources li').count(), 3);
      assert.equal(await lastAnswer.locator('.answer img, .answer script').count(), 0);
      assert.match(await lastAnswer.locator('.answer').textContent(), /<img src=x onerror=/);
      assert.equal(await page.evaluate(() => window.__xss), undefined);
      await shoot('03-web-answer');
    });
  }

  await step('reload: the chat and its history come back', async () => {
    const shown = await page.locator('.message.user').count();
    const saved = (await apiGet(`/api/chats/${firstId}`)).body.turns.length;
    if (fake) assert.equal(saved, shown, 'every turn so far was saved');
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    if (saved > 0) await page.locator('.message.user').nth(saved - 1).waitFor();
    assert.equal(await page.locator('.message.user').count(), saved);
    assert.equal(await page.locator('.message.assistant').count(), saved);
    assert.equal(await page.locator('#chat-title').textContent(), firstTitle);
    assert.equal(await page.locator('#chat-list .chat-item.active .chat-open').textContent(), firstTitle);
    if (fake) {
      assert.equal(await lastAnswer.locator('.answer a.cite').count(), 4, 'saved sources link the citations');
      assert.equal(await lastAnswer.locator('.search-query q').textContent(), 'Paris weather today');
      assert.equal(await lastAnswer.locator('.images img').count(), 2);
    }
    await shoot('04-reloaded');
    await page.emulateMedia({ colorScheme: 'dark' });
    await shoot('04-reloaded-dark');
    await page.emulateMedia({ colorScheme: 'light' });
  });

  if (fake) {
    await step('a backend that goes away is noticed, and so is its return', async () => {
      const badge = page.locator('#model-state');
      fake.down = true;
      await page.clock.fastForward(10000);
      await page.locator('#model-state[data-state="offline"]').waitFor();
      assert.match(await page.locator('#model-detail').textContent(), /not reachable/);
      await shoot('12-offline');
      fake.down = false;
      await page.clock.fastForward(3000);
      await page.locator('#model-state[data-state="ready"]').waitFor();
      assert.equal(await page.locator('#model-detail').textContent(), 'Ready');

      // Down again: a failed request is checked at once, without waiting for the next check.
      fake.down = true;
      await page.keyboard.press('Control+Shift+O');
      await sidebarItems.filter({ hasText: firstTitle }).locator('.chat-open').click();
      await page.locator('#notice').filter({ hasText: 'Could not open the chat' }).waitFor();
      await page.locator('#model-state[data-state="offline"]').waitFor();
      const shown = await page.locator('.message.user').count();
      await send('Are you still there?');
      await page.locator('#notice').filter({ hasText: 'The message was not sent' }).waitFor();
      assert.equal(await composer.inputValue(), 'Are you still there?', 'the unsent message is back in the composer');
      assert.equal(await page.locator('.message.user').count(), shown);
      assert.ok(await page.locator('#send').isVisible(), 'Send is back');

      // Back: focusing the window checks at once; the badge recovers and the notice goes.
      fake.down = false;
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.locator('#model-state[data-state="ready"]').waitFor();
      await page.locator('#notice').waitFor({ state: 'hidden' });
      assert.equal(await composer.inputValue(), 'Are you still there?', 'the draft stays');
      assert.equal(await badge.getAttribute('data-state'), 'ready');
      await composer.fill('');
      await sidebarItems.filter({ hasText: firstTitle }).locator('.chat-open').click();
      await page.locator('.message.user').first().waitFor();
      // Chromium logs the dropped requests themselves; those are expected.
      for (let i = problems.length - 1; i >= 0; i -= 1) {
        if (/ERR_EMPTY_RESPONSE|ERR_CONNECTION|Failed to fetch/.test(problems[i])) problems.splice(i, 1);
      }
    });
  }

  await step('stop a running answer', async () => {
    const saved = (await apiGet(`/api/chats/${firstId}`)).body.turns.length;
    await watchStreaming();
    await send('Tell me a long story about a kestrel, at least two thousand words.');
    // A real model's short answer may stream and end between two looks, so the watch counts too.
    await page.waitForFunction(() => window.__sawStreamingText || document.querySelector('.message.assistant.streaming.has-text'), null, { timeout: 20000 });
    if (fake) {
      await page.locator('#stop').click();
    } else {
      // A real model may end its answer on its own at any moment, even as Stop is pressed.
      const clicked = await page.locator('#stop').click({ timeout: 10000 }).then(() => true, () => false);
      if (!clicked && (await page.locator('#stop').isVisible())) throw new Error('Stop could not be pressed');
      await waitTurnEnd();
      if (!clicked || (await lastAnswer.locator('.note.info').filter({ hasText: 'Stopped.' }).count()) === 0) {
        steps.push('note the answer finished before Stop took effect');
        return;
      }
    }
    await lastAnswer.locator('.note.info').filter({ hasText: 'Stopped.' }).waitFor();
    assert.ok(await page.locator('#send').isVisible(), 'Send is back');
    assert.ok(!(await page.locator('#stop').isVisible()));
    if (fake) {
      await waitFor(() => fake.events.includes('client-disconnected'), 'the server saw the client go');
    }
    const turnsAfter = (await apiGet(`/api/chats/${firstId}`)).body.turns.length;
    if (!fake && turnsAfter === saved + 1) {
      // The model finished and the turn was saved just before the server heard of the stop.
      steps.push('note the answer was saved before Stop reached the server');
    } else {
      assert.equal(turnsAfter, saved, 'nothing of a stopped turn is saved');
    }
    await shoot('05-stopped');
  });

  if (fake) {
    await step('errors and not-saved warnings are shown', async () => {
      await send('This one will fail');
      await lastAnswer.locator('.note.error').filter({ hasText: 'RuntimeError: the model stopped responding' }).waitFor();
      await waitTurnEnd();
      assert.equal(await lastAnswer.locator('.note.error').count(), 1);
      await send('Say it on repeat');
      await lastAnswer.locator('.note.warning').filter({ hasText: 'Not saved. Repeated output was stopped' }).waitFor();
      await waitTurnEnd();
      await lastAnswer.scrollIntoViewIfNeeded();
      await shoot('06-error-and-warning');
    });

    await step('composer: code-point counter near the limit', async () => {
      await composer.fill('a'.repeat(13999));
      assert.ok(await page.locator('#counter').isHidden(), 'no counter far from the limit');
      await composer.fill('😀'.repeat(16000));
      assert.equal(await page.locator('#counter').textContent(), '16,000 / 16,000 characters', 'code points, not UTF-16 units');
      assert.ok(await page.locator('#send').isEnabled());
      await composer.fill(`${'a'.repeat(16001)}   `);
      assert.match(await page.locator('#counter').textContent(), /^16,001 \/ 16,000 characters: too long/);
      assert.ok(await page.locator('#counter.over').isVisible());
      assert.ok(await page.locator('#send').isDisabled());
      await composer.press('Enter');
      assert.equal(await composer.inputValue(), `${'a'.repeat(16001)}   `, 'Enter does not send an over-long message');
      await shoot('07-counter');
      await composer.fill('');
      assert.ok(await page.locator('#send').isDisabled(), 'nothing to send');
    });

    await step('a refused message goes back to the composer with the reason', async () => {
      await page.route('**/api/chat', (route) => route.fulfill({ status: 400, contentType: 'application/json', body: '{"error": "Message is required"}' }));
      const count = await page.locator('.message.user').count();
      await send('   refused   ');
      await page.locator('#notice').filter({ hasText: 'Message is required' }).waitFor();
      assert.equal(await page.locator('.message.user').count(), count);
      assert.equal(await composer.inputValue(), '   refused   ');
      await page.unroute('**/api/chat');
      // Chromium logs the refused request itself; that one is expected.
      for (let i = problems.length - 1; i >= 0; i -= 1) {
        if (/status of 400/.test(problems[i])) problems.splice(i, 1);
      }
      await composer.fill('');
    });

    await step('the delete dialog of a chat with a 100 KB title keeps its heading and buttons in view', async () => {
      const titles = [
        { name: 'one-word', title: 'x'.repeat(100000) },
        { name: 'words', title: 'a very long title '.repeat(5556).slice(0, 100000).trim() },
      ];
      const viewports = [{ width: 1280, height: 820 }, { width: 390, height: 760 }, { width: 800, height: 360 }];
      // Shown whole, and what its middle shows is itself, so a click lands on it.
      const inView = async (selector, where) => {
        const box = await page.locator(selector).boundingBox();
        const { width, height } = page.viewportSize();
        assert.ok(box && box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height,
          `${selector} in view (${where}): ${JSON.stringify(box)}`);
        const hit = await page.evaluate(({ x, y, sel }) => document.elementFromPoint(x, y)?.closest(sel) !== null,
          { x: box.x + box.width / 2, y: box.y + box.height / 2, sel: selector });
        assert.ok(hit, `${selector} shows at its own middle (${where})`);
      };
      const turn = { user_message: 'Hi', assistant_response: 'Hello', assistant_images: [], assistant_sources: [], assistant_search_query: '' };
      const chats = titles.map(({ title }) => Object.assign(fake.createChat(), { title, turns: [turn] }));
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
      for (const [i, { name, title }] of titles.entries()) {
        const item = page.locator(`#chat-list .chat-item[data-id="${chats[i].thread_id}"]`);
        await item.hover();
        await item.locator('.chat-delete').click();
        await page.locator('#confirm-delete').waitFor({ state: 'visible' });
        assert.ok((await page.locator('#confirm-text').textContent()).includes(title), 'the whole title is there');
        for (const viewport of viewports) {
          await page.setViewportSize(viewport);
          const where = `${name}, ${viewport.width}x${viewport.height}`;
          for (const selector of ['#confirm-title', '#confirm-cancel', '#confirm-ok']) await inView(selector, where);
          await shoot(`09-confirm-long-title-${name}-${viewport.width}x${viewport.height}`);
        }
        await page.setViewportSize({ width: 1280, height: 820 });
        await page.locator('#confirm-ok').click();
        await item.waitFor({ state: 'detached' });
      }
    });

    await step('narrow window: sidebar as a drawer', async () => {
      await page.setViewportSize({ width: 390, height: 760 });
      assert.ok(await page.locator('#sidebar').isHidden(), 'the sidebar folds away');
      await shoot('08-narrow');
      await page.locator('#open-sidebar').click();
      await page.locator('#sidebar').waitFor({ state: 'visible' });
      assert.ok(await page.locator('#chat-list .chat-item.active .chat-open').evaluate((el) => el === document.activeElement), 'focus moves into the drawer');
      await shoot('09-narrow-sidebar');
      await page.keyboard.press('Escape');
      await page.locator('#sidebar').waitFor({ state: 'hidden' });
      await page.setViewportSize({ width: 1280, height: 820 });
    });
  }

  await step('keyboard: new chat, then back to the saved one', async () => {
    await page.keyboard.press('Control+Shift+O');
    await page.locator('#empty-state').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#chat-title').textContent(), 'New chat');
    assert.ok(await composer.evaluate((el) => el === document.activeElement), 'the composer has focus');
    await sidebarItems.filter({ hasText: firstTitle }).locator('.chat-open').focus();
    await page.keyboard.press('Enter');
    await page.locator('#chat-list .chat-item.active').filter({ hasText: firstTitle }).waitFor();
    await page.locator('.message.user').first().waitFor();
  });

  await step('delete the chat, after a confirmation', async () => {
    const item = sidebarItems.filter({ hasText: firstTitle });
    await item.hover();
    await item.locator('.chat-delete').click();
    await page.locator('#confirm-delete').waitFor({ state: 'visible' });
    assert.match(await page.locator('#confirm-text').textContent(), new RegExp(firstTitle));
    await shoot('10-confirm-delete');
    await page.keyboard.press('Escape');
    await page.locator('#confirm-delete').waitFor({ state: 'hidden' });
    assert.equal(await item.count(), 1, 'Escape keeps the chat');
    await item.locator('.chat-delete').click();
    await page.locator('#confirm-ok').click();
    await item.waitFor({ state: 'detached' });
    await page.locator('#empty-state').waitFor({ state: 'visible' });
    assert.equal(await page.evaluate(() => location.hash), '');
    assert.equal((await apiGet(`/api/chats/${firstId}`)).status, 404);
    const listed = (await apiGet('/api/chats')).body.chats.map((c) => c.thread_id);
    assert.ok(!listed.includes(firstId));
    await shoot('11-after-delete');
  });

  assert.deepEqual(problems, [], 'the page logged no errors');
} catch (error) {
  await page.screenshot({ path: path.join(shotsDir, 'failure.png') }).catch(() => {});
  console.log(steps.join('\n'));
  if (problems.length) console.log(`page problems:\n  ${problems.join('\n  ')}`);
  console.error(error);
  process.exitCode = 1;
} finally {
  await context.close().catch(() => {});
  if (fake) await fake.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
}

if (!process.exitCode) {
  console.log(steps.join('\n'));
  console.log(`screenshots in ${shotsDir}`);
  console.log(`${steps.filter((s) => s.startsWith('ok')).length} passed, 0 failed (${Date.now() - started} ms)`);
}

async function waitFor(predicate, what, timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  while (!predicate()) {
    if (Date.now() > end) throw new Error(`timed out waiting until ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

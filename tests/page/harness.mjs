// Shared set-up for the page tests: one headless Chromium per test file, a fresh context
// per page, and the page's timers on Playwright's paused clock so tests move time by hand.
import { before, after } from 'node:test';
import { mkdirSync } from 'node:fs';
import { chromium } from 'playwright-core';

export const BASE = process.env.PAGE_URL;
if (!BASE) throw new Error('PAGE_URL is not set; run tests/page/run.sh');
export const ARTIFACTS = new URL('../../artifacts/page/', import.meta.url).pathname;

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});
after(async () => { await browser?.close(); });

// Opens the page with the demo back end shaped by `query` (an object of query parameters;
// objects are sent as JSON). The clock is paused at load: nothing timed happens until the
// test calls page.clock.runFor(). Without `embers` the ember animation never gets a frame,
// so long runs of the fake clock stay cheap. Page errors fail the test at close().
// `reducedMotion: 'reduce'` opens it as on a system that asks for less motion.
export async function openPage(query = {}, { javaScript = true, embers = false, reducedMotion = 'no-preference' } = {}) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 720 }, javaScriptEnabled: javaScript, reducedMotion });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.clock.install({ time: new Date('2025-06-01T12:00:00Z') });
  await page.clock.pauseAt(new Date('2025-06-01T12:00:01Z'));
  if (!embers) await page.addInitScript(() => { window.requestAnimationFrame = () => 0; });
  const qs = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) qs.set(k, typeof v === 'string' ? v : JSON.stringify(v));
  const q = qs.toString().replace(/=(?=&|$)/g, '');
  await page.goto(BASE + 'index.html' + (q ? '?' + q : ''));
  if (javaScript) await settle(page);
  page.close = async () => {
    await context.close();
    if (errors.length) throw errors[0];
  };
  return page;
}

// The demo back end answers within microtasks, which the page drains before it runs the
// next task, so one round trip is enough for every pending answer to be handled.
export async function settle(page) {
  await page.evaluate(() => 0);
}

// Presses a button the way a player could: it must be displayed; a disabled one ignores it.
// Cheaper than page.click(), whose actionability checks crawl on a loaded machine.
export async function press(page, selector) {
  const shown = await page.$eval(selector, (el) => {
    if (!el.checkVisibility()) return false;
    el.click();
    return true;
  });
  if (!shown) throw new Error(`${selector} is not displayed`);
  await settle(page);
}

export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => demoBackend.emit(e, p), [event, payload]);

// The calls the page made on the demo back end, optionally of one method.
export const calls = (page, method) =>
  page.evaluate((m) => demoBackend.calls.filter((c) => !m || c.method === m), method);

// What a player sees of the update controls.
export function controls(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (el) => getComputedStyle(el).display !== 'none';
    const bar = $('barFill').parentElement;
    return {
      update: $('btnUpdate').textContent.trim(),
      updateShown: shown($('btnUpdate')),
      updateEnabled: !$('btnUpdate').disabled,
      playEnabled: !$('btnPlay').disabled,
      pulse: $('btnPlay').classList.contains('pulse'),
      status: $('statusText').textContent,
      statusHTML: $('statusText').innerHTML,
      bar: bar.className,
      fill: parseFloat($('barFill').style.width),
      size: $('metaSize').textContent,
      speed: $('metaSpeed').textContent,
      eta: $('metaEta').textContent,
      sep: shown($('metaSep')),
      toast: shown($('toast')) ? $('toast').textContent : null,
    };
  });
}

export function artifact(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return ARTIFACTS + name;
}

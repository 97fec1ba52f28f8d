// The page with the keyboard alone and with a screen reader: an automated audit (axe-core)
// of the main screen, the settings dialog, an error and a download; a keyboard walk through
// every control; the dialog's focus; what the live region says and how often; the carousel
// and reduced motion.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { openPage, emit, calls, controls, settle, artifact } from './harness.mjs';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

// Serious and critical findings of the audit, as "rule: target" lines.
async function audit(page) {
  await page.addScriptTag({ path: AXE });
  // axe waits on timers of its own; the page's clock is paused.
  const run = page.evaluate(() => axe.run(document, { resultTypes: ['violations'] }));
  await page.clock.runFor(5000);
  const { violations } = await run;
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`));
}

const download = { phase: 'download', file: 'Data/patch-ru.mpq', done: 3 * 2 ** 30, total: 4 * 2 ** 30, filesDone: 2, filesTotal: 5, speed: 11 * 1048576, eta: 95 };

// What has the focus: its id, else its text.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el === document.body ? 'body' : el.id || el.textContent.trim();
});

describe('audit', () => {
  const screens = [
    { name: 'the main screen, ready', set: (p) => emit(p, 'state', { state: 'ready', message: 'Игра обновлена. Можно играть!' }) },
    { name: 'the settings dialog', set: async (p) => { await p.keyboard.press('Tab'); await p.click('#btnGear'); } },
    { name: 'an error', set: (p) => emit(p, 'state', { state: 'error', message: 'Сервер обновлений не отвечает. Проверьте подключение к интернету и попробуйте ещё раз.' }) },
    { name: 'a download in progress', set: async (p) => { await emit(p, 'state', { state: 'download', message: '' }); await emit(p, 'progress', download); } },
    { name: 'a fresh start', query: { fresh: '' }, set: async () => {} },
  ];
  for (const s of screens) {
    test(`finds nothing serious: ${s.name}`, async () => {
      const page = await openPage({ noauto: '', ...(s.query || {}) });
      await s.set(page);
      await settle(page);
      assert.deepEqual(await audit(page), []);
      await page.close();
    });
  }
});

describe('keyboard', () => {
  test('Tab reaches every control in a sensible order, and Enter and Space press them', async () => {
    const page = await openPage({ noauto: '' });
    // Ready, and the background check found an update: Update and Play are both shown.
    await emit(page, 'state', { state: 'ready', message: 'Игра обновлена. Можно играть!' });
    await page.clock.fastForward(900000);
    await settle(page);
    const order = [];
    for (let i = 0; i < 13; i++) {
      await page.keyboard.press('Tab');
      order.push(await focused(page));
    }
    assert.deepEqual(order, [
      'Главная', 'Соцсети', 'Личный кабинет', 'btnMin', 'btnClose',
      'newsMore', 'newsPause', 'newsPrev', 'newsNext', 'btnUpdate', 'btnPlay', 'btnGear', 'body',
    ]);
    // Space on a tab shows its card; Enter on the gear opens the settings.
    await page.focus('.tab[data-tab="social"]');
    await page.keyboard.press('Space');
    assert.equal(await page.$eval('#cardSocial', (el) => el.checkVisibility()), true);
    assert.equal(await page.$eval('.tab[data-tab="social"]', (el) => el.getAttribute('aria-current')), 'true');
    await page.focus('#btnPlay');
    await page.keyboard.press('Enter');
    await settle(page);
    assert.equal((await calls(page, 'Play')).length, 1);
    await page.focus('#btnGear');
    await page.keyboard.press('Enter');
    assert.equal(await page.$eval('#settingsModal', (el) => el.checkVisibility()), true);
    await page.close();
  });

  test('the settings dialog takes the focus, keeps it, closes on Escape and gives it back', async () => {
    const editions = [{ id: 'full', name: 'Полная', hint: '' }, { id: 'lite', name: 'Лёгкая', hint: '' }];
    const page = await openPage({ noauto: '', info: { editions } });
    await page.focus('#btnGear');
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'setGameDir');
    // behind the dialog nothing can be reached
    assert.equal(await page.$eval('#main', (el) => el.inert), true);
    const seen = [];
    for (let i = 0; i < 13; i++) {
      await page.keyboard.press('Tab');
      seen.push(await focused(page));
    }
    const inside = await page.$$eval('#settingsModal button, #settingsModal input',
      (els) => els.filter((e) => e.checkVisibility()).map((e) => e.id || e.textContent.trim()));
    assert.deepEqual(seen.slice(0, inside.length), [...inside.slice(1), inside[0]]);
    assert.ok(seen.every((x) => inside.includes(x)), seen.join(', '));
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    assert.ok(inside.includes(await focused(page)));
    // Space on an edition picks it and keeps the focus there
    await page.focus('#setEdition .ed-btn:nth-child(2)');
    await page.keyboard.press('Space');
    assert.equal(await page.$eval('#setEdition .ed-btn:nth-child(2)', (el) => el.getAttribute('aria-pressed')), 'true');
    assert.equal(await focused(page), 'Лёгкая');
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#settingsModal', (el) => el.checkVisibility()), false);
    assert.equal(await focused(page), 'btnGear');
    assert.equal(await page.$eval('#main', (el) => el.inert), false);
    assert.deepEqual(await calls(page, 'SaveSettings'), [], 'Escape saves nothing');
    await page.close();
  });

  test('the focus ring shows on the dark theme for the keyboard only', async () => {
    const page = await openPage({ noauto: '' });
    const ring = () => page.evaluate(() => {
      const cs = getComputedStyle(document.activeElement);
      return [cs.outlineStyle, cs.outlineWidth, cs.outlineColor];
    });
    await page.click('#btnUpdate');
    assert.equal((await ring())[0], 'none', 'a click shows no ring');
    await page.focus('#btnGear');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    assert.deepEqual(await ring(), ['solid', '2px', 'rgb(233, 194, 124)']);
    await page.screenshot({ path: artifact('focus-gear.png'), animations: 'disabled', clip: { x: 880, y: 560, width: 320, height: 160 } });
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    await page.screenshot({ path: artifact('settings-dialog-focus.png'), animations: 'disabled' });
    await page.close();
  });
});

describe('screen reader', () => {
  test('states are said at once, progress at most every 10 seconds with its latest figures', async () => {
    const page = await openPage({ noauto: '' });
    const said = () => page.textContent('#announce');
    await emit(page, 'state', { state: 'download', message: 'Загрузка обновлений…' });
    assert.equal(await said(), 'Загрузка обновлений…');
    await emit(page, 'progress', download);
    assert.equal(await said(), 'Загрузка обновлений…', 'not right after the state');
    for (let i = 1; i <= 8; i++) {
      await page.clock.runFor(1000);
      await emit(page, 'progress', { ...download, done: download.done + i * 2 ** 20, eta: 95 - i });
      assert.equal(await said(), 'Загрузка обновлений…', `tick ${i}`);
    }
    await page.clock.runFor(2000);
    assert.equal(await said(), 'Загрузка: 75%, 11.0 МБ/с, осталось 1 мин 27 с');
    // the bar tells its value
    assert.deepEqual(await page.$eval('#bar', (el) => [el.getAttribute('role'), el.getAttribute('aria-valuenow'), el.getAttribute('aria-valuetext')]),
      ['progressbar', '75', '75%']);
    await emit(page, 'state', { state: 'ready', message: 'Игра обновлена. Можно играть!' });
    assert.equal(await said(), 'Игра обновлена. Можно играть!');
    await page.clock.runFor(20000);
    assert.equal(await said(), 'Игра обновлена. Можно играть!', 'no late progress after the state');
    await page.close();
  });

  test('icon-only buttons have names', async () => {
    const page = await openPage({ noauto: '' });
    const names = await page.$$eval('#btnMin, #btnClose, #btnGear, #setOpen, #newsPrev, #newsNext, #newsPause',
      (els) => els.map((e) => e.getAttribute('aria-label')));
    assert.deepEqual(names, ['Свернуть', 'Закрыть', 'Остановить листание новостей', 'Предыдущая новость', 'Следующая новость', 'Настройки', 'Открыть папку игры']);
    await page.close();
  });
});

describe('motion', () => {
  const turned = (page) => page.textContent('#newsCounter');

  test('the carousel stops and starts again with its button, and waits while it holds the focus', async () => {
    const page = await openPage({ noauto: '' });
    assert.equal(await turned(page), '1 / 3');
    await page.click('#newsPause');
    assert.equal(await page.$eval('#newsPause', (el) => el.getAttribute('aria-pressed')), 'true');
    await page.mouse.move(10, 700);  // off the card: hovering stops it as well
    await page.clock.runFor(30000);
    assert.equal(await turned(page), '1 / 3');
    await page.click('#newsPause');
    await page.mouse.move(10, 700);
    await page.evaluate(() => document.activeElement.blur());
    await page.clock.runFor(10000);
    assert.equal(await turned(page), '2 / 3');
    await page.focus('#newsNext');
    await page.clock.runFor(30000);
    assert.equal(await turned(page), '2 / 3');
    await page.keyboard.press('Enter');
    assert.equal(await turned(page), '3 / 3');
    assert.equal(await page.$eval('#newsBox', (el) => el.getAttribute('aria-live')), 'polite');
    await page.close();
  });

  test('with reduced motion, nothing moves by itself', async () => {
    const page = await openPage({ noauto: '' }, { embers: true, reducedMotion: 'reduce' });
    await page.mouse.move(10, 700);
    await page.clock.runFor(30000);
    assert.equal(await turned(page), '1 / 3');
    assert.equal(await page.$eval('#newsPause', (el) => el.getAttribute('aria-pressed')), 'true');
    const still = await page.evaluate(() => [
      getComputedStyle(document.getElementById('embers')).display,
      getComputedStyle(document.getElementById('bg')).animationName,
      getComputedStyle(document.querySelector('.bar-fill')).animationName,
    ]);
    assert.deepEqual(still, ['none', 'none', 'none']);
    await page.close();
  });

  test('a system that asks for reduced motion while the page is open stops the carousel', async () => {
    const page = await openPage({ noauto: '' });
    await page.mouse.move(10, 700);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    // The page hears of the change in an event of its own; the clock runs on only once it has
    // (otherwise the carousel may turn before the page knows).
    for (let i = 0; i < 100; i++) {
      const paused = await page.$eval('#newsPause', (el) => el.getAttribute('aria-pressed'));
      if (paused === 'true') break;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    await page.clock.runFor(30000);
    assert.equal(await turned(page), '1 / 3');
    assert.equal(await page.$eval('#newsPause', (el) => el.getAttribute('aria-pressed')), 'true');
    await page.close();
  });
});

describe('larger text', () => {
  // The longest message the core sends for an error, with "Ошибка: " in front.
  const longest = 'Не удалось установить защищённое соединение с сервером обновлений. Проверьте, не мешает ли антивирус или прокси.';

  for (const size of [16, 20]) {
    test(`at a default text size of ${size} px the reading texts follow it and an error reads whole`, async () => {
      const page = await openPage({ noauto: '' });
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Page.setFontSizes', { fontSizes: { standard: size } });
      await emit(page, 'state', { state: 'error', message: longest });
      const m = await page.evaluate(() => {
        const line = document.querySelector('.status-line');
        const zone = document.querySelector('.progress-zone').getBoundingClientRect();
        const bar = document.getElementById('bottombar').getBoundingClientRect();
        return {
          font: getComputedStyle(line).fontSize,
          meta: getComputedStyle(document.querySelector('.meta')).fontSize,
          clipped: line.scrollHeight > line.clientHeight + 1,
          inside: zone.top >= bar.top && zone.bottom <= bar.bottom,
        };
      });
      assert.deepEqual(m, { font: 15.5 * size / 16 + 'px', meta: 13.5 * size / 16 + 'px', clipped: false, inside: true });
      if (size > 16) await page.screenshot({ path: artifact(`larger-text-${size}.png`), animations: 'disabled', clip: { x: 0, y: 560, width: 1200, height: 160 } });
      await page.close();
    });
  }
});

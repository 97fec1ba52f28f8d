import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, emit, press, artifact } from './harness.mjs';

// Entrance animations run on the real clock, not the test's; they are brought to their end
// state first so a slow machine measures the same boxes as a fast one.
const box = async (page, sel) => {
  await page.evaluate(() => document.getAnimations().forEach((a) => {
    if (Number.isFinite(a.effect?.getComputedTiming().iterations)) a.finish();
  }));
  return page.$eval(sel, (el) => {
    const r = el.getBoundingClientRect();
    return [r.left, r.top, r.width, r.height].map(Math.round);
  });
};

test('layout, drag regions and fonts', async () => {
  const page = await openPage({ noauto: '' });
  assert.equal(await page.title(), 'Ashfen-Rook');
  const geometry = {
    '#cardHome': [24, 128, 410, 440], '#topbar': [0, 0, 1200, 64], '#bottombar': [0, 588, 1200, 132],
    '#btnUpdate': null, '#btnPlay': null, '#btnGear': [1148, 668, 38, 38], '#logo': [16, 4, 230, 132],
  };
  for (const [sel, want] of Object.entries(geometry)) {
    const b = await box(page, sel);
    if (want) assert.deepEqual(b, want, sel);
  }
  assert.deepEqual((await box(page, '#btnUpdate')).slice(2), [214, 72]);
  assert.deepEqual((await box(page, '#btnPlay')).slice(2), [262, 88]);

  // the shell moves the window by this property; tabs and window buttons keep their presses
  const region = await page.evaluate(() => Object.fromEntries(
    ['#topbar', '#logo', '#tabs .tab', '#btnMin', '#btnClose', '#cardHome']
      .map((s) => [s, getComputedStyle(document.querySelector(s)).getPropertyValue('--app-region').trim()])));
  assert.deepEqual(region, { '#topbar': 'drag', '#logo': 'drag', '#tabs .tab': 'no-drag', '#btnMin': 'no-drag', '#btnClose': 'no-drag', '#cardHome': '' });

  // Cyrillic is drawn with the page's own faces in both families
  const faces = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((f) => f.status === 'loaded')
      .map((f) => `${f.family.replace(/"/g, '')} ${f.weight} ${f.unicodeRange.includes('U+400-45F') ? 'cyr' : 'lat'}`).sort();
  });
  for (const f of ['Cormorant SC 700 cyr', 'Cormorant SC 700 lat', 'Nunito 200 1000 cyr', 'Nunito 200 1000 lat']) {
    assert.ok(faces.includes(f), `${f} in ${faces}`);
  }
  await page.close();
});

test('hidden wins, disabled Play stays still, long texts are cut', async () => {
  const page = await openPage({ noauto: '' });
  await emit(page, 'state', { state: 'ready', message: 'x'.repeat(400) });
  await press(page, '#btnGear');                          // hides the single edition's field
  await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    $('btnPlay').disabled = true;                         // pulse class kept, but disabled
    $('newsTitle').textContent = 'Очень длинный заголовок новости '.repeat(8);
    $('newsText').textContent = 'Строка текста новости, довольно длинная. '.repeat(30);
  });
  const got = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const lines = (el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight));
    return {
      displays: ['metaSep', 'edField', 'btnUpdate'].map((id) => getComputedStyle($(id)).display),
      playAnimation: getComputedStyle($('btnPlay')).animationName,
      playFilter: getComputedStyle($('btnPlay')).filter,
      status: lines(document.querySelector('.status-line')),
      statusWidth: document.querySelector('.status-line').scrollWidth <= document.querySelector('.status-line').clientWidth,
      title: lines($('newsTitle')),
      textWithPicture: lines($('newsText')),
      text: ($('newsImg').classList.add('hidden'), lines($('newsText'))),
    };
  });
  assert.deepEqual(got.displays, ['none', 'none', 'none']);
  assert.equal(got.playAnimation, 'none');
  assert.match(got.playFilter, /grayscale/);
  // The status line keeps room for a third line, so larger text does not cut off a message.
  assert.deepEqual([got.status, got.statusWidth, got.title, got.textWithPicture, got.text], [3, true, 3, 3, 7]);
  await page.close();
});

test('screenshots: home, settings, download in progress', async () => {
  const page = await openPage({}, { embers: true });
  const shot = async (name) => {
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: artifact(name), animations: 'disabled' });
  };
  await page.clock.runFor(400 + 250 * 12);   // a few seconds of download and of embers
  assert.equal(await page.evaluate(() => state), 'download');
  await shot('download.png');
  await page.clock.runFor(8000);
  assert.equal(await page.evaluate(() => state), 'ready');
  await shot('home.png');
  await press(page, '#btnGear');
  await shot('settings.png');
  await page.close();
});

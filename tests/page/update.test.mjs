import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, emit, calls, controls, press, settle } from './harness.mjs';

const GiB = 2 ** 30;
const download = (over = {}) => ({
  phase: 'download', file: 'Data/ru/patch-ru.mpq', done: 3 * GiB, total: 4 * GiB,
  filesDone: 2, filesTotal: 5, speed: 11 * 1048576, eta: 95, ...over,
});

describe('start-up', () => {
  test('before the script runs, the page shows its initial texts', async () => {
    const page = await openPage({}, { javaScript: false });
    const c = await controls(page);
    assert.equal(c.update, 'Обновить');
    assert.equal(c.updateShown, true);
    assert.equal(c.playEnabled, false);
    assert.equal(c.status, 'Подготовка…');
    assert.equal(c.sep, false);   // the meta line's separator has nothing to separate
    assert.equal(await page.textContent('#versionText'), '');
    await page.close();
  });

  test('with auto-update on, a run starts at once', async () => {
    const page = await openPage();
    assert.deepEqual((await calls(page, 'Start')).map((c) => c.args), [[false]]);
    const c = await controls(page);
    assert.equal(c.update, 'Пауза');
    assert.equal(c.status, 'Проверка обновлений…');
    assert.equal(await page.textContent('#versionText'), 'v1.0.0 · #13');
    await page.close();
  });

  test('without auto-update, nothing starts and Update invites a check', async () => {
    const page = await openPage({ noauto: '', info: { signed: false, build: '' } });
    assert.deepEqual(await calls(page, 'Start'), []);
    const c = await controls(page);
    assert.equal(c.update, 'Обновить');
    assert.equal(c.updateShown, true);
    assert.equal(c.playEnabled, false);
    assert.equal(c.status, 'Нажмите «Обновить», чтобы проверить файлы игры.');
    assert.equal(c.bar, 'bar idle');
    assert.equal(await page.textContent('#versionText'), 'v1.0.0 · без подписи');
    assert.equal(await page.evaluate(() => state), 'cancelled');
    await page.close();
  });

  test('without the game, Update offers the installation', async () => {
    const page = await openPage({ fresh: '' });
    assert.deepEqual(await calls(page, 'Start'), []);
    const c = await controls(page);
    assert.equal(c.update, 'Установить');
    assert.equal(c.playEnabled, false);
    assert.deepEqual([c.size, c.speed, c.eta, c.sep], ['', '', '', false]);
    assert.match(c.statusHTML, /^<b>Игра не установлена\.<\/b> Нажмите «Установить» и выберите папку \(≈31 ГБ\)\.<br>Игра уже есть\? Укажите её папку в настройках ⚙$/);
    await page.close();
  });
});

describe('state events', () => {
  // Each row starts from a download in progress, so "not touched" is visible.
  const rows = [
    { s: 'checking', msg: 'Проверка обновлений…', update: 'Пауза', status: 'Проверка обновлений…', bar: 'bar idle', fill: 0, size: '' },
    { s: 'selfupdate', msg: 'Обновление лаунчера до версии 1.1.0…', update: 'Пауза', status: 'Обновление лаунчера до версии 1.1.0…', bar: 'bar idle', fill: 0, size: '' },
    { s: 'scan', msg: 'Проверка файлов игры…', update: 'Пауза', status: 'Загрузка: patch-ru.mpq', bar: 'bar', fill: 75, size: '3.00 ГБ / 4.00 ГБ   ·   файлов 2 / 5', speed: '11.0 МБ/с' },
    { s: 'download', msg: 'Загрузка обновлений…', update: 'Пауза', status: 'Загрузка: patch-ru.mpq', bar: 'bar', fill: 75, size: '3.00 ГБ / 4.00 ГБ   ·   файлов 2 / 5', speed: '11.0 МБ/с' },
    { s: 'ready', msg: 'Обновлено файлов: 5. Можно играть!', update: 'Обновить', shown: false, play: true, status: 'Обновлено файлов: 5. Можно играть!', html: '<b>Обновлено файлов: 5. Можно играть!</b>', bar: 'bar idle', fill: 100, size: '' },
    { s: 'cancelled', msg: 'Загрузка приостановлена', update: 'Продолжить', status: 'Загрузка приостановлена — нажмите «Продолжить», загрузка продолжится с места остановки', bar: 'bar paused', fill: 75, size: '3.00 ГБ / 4.00 ГБ   ·   файлов 2 / 5' },
    { s: 'error', msg: 'нет соединения с сервером обновлений', update: 'Повторить', status: 'Ошибка: нет соединения с сервером обновлений', bar: 'bar error', fill: 100, size: '' },
    { s: 'strange', msg: 'x', update: 'Пауза', status: 'Загрузка: patch-ru.mpq', bar: 'bar', fill: 75, size: '3.00 ГБ / 4.00 ГБ   ·   файлов 2 / 5', speed: '11.0 МБ/с' },
  ];

  test('each state sets the controls', async () => {
    const page = await openPage({ noauto: '' });
    for (const r of rows) {
      await emit(page, 'state', { state: 'download', message: 'Загрузка обновлений…' });
      await emit(page, 'progress', download());
      await emit(page, 'state', { state: r.s, message: r.msg, build: 'b7' });
      const c = await controls(page);
      const want = {
        update: r.update, updateShown: r.shown ?? true, updateEnabled: true,
        playEnabled: r.play ?? false, pulse: r.play ?? false, status: r.status,
        bar: r.bar, fill: r.fill, size: r.size, speed: r.speed ?? '',
      };
      const have = Object.fromEntries(Object.keys(want).map((k) => [k, c[k]]));
      assert.deepEqual(have, want, `state ${r.s}`);
      if (r.html) assert.equal(c.statusHTML, r.html);
    }
    await page.close();
  });

  test('messages with markup characters show as text', async () => {
    const page = await openPage({ noauto: '' });
    const msg = '<img src=x onerror="window.hit=1">Готово & <b>всё</b>';
    for (const s of ['checking', 'ready', 'cancelled', 'error']) {
      await emit(page, 'state', { state: s, message: msg });
      assert.ok((await page.textContent('#statusText')).includes(msg), s);
      assert.equal(await page.$$eval('#statusText *', (els) => els.filter((e) => e.tagName !== 'B').length), 0, s);
    }
    await emit(page, 'state', { state: 'download', message: '' });
    await emit(page, 'progress', download({ file: 'Data/<i>x&amp;"y".mpq' }));
    assert.equal(await page.textContent('#statusText b'), '<i>x&amp;"y".mpq');
    assert.equal(await page.evaluate(() => window.hit), undefined);
    await page.close();
  });
});

describe('progress events', () => {
  test('scan, download and done fill the bar and the meta line', async () => {
    const page = await openPage({ noauto: '' });
    await emit(page, 'state', { state: 'scan', message: 'Проверка файлов игры…' });
    await emit(page, 'progress', { phase: 'scan', file: '', done: 1048576, total: 3 * 1048576, filesDone: 0, filesTotal: 40, speed: 0, eta: -1 });
    let c = await controls(page);
    assert.equal(c.status, 'Проверка файлов игры… 33%');
    assert.deepEqual([c.bar, c.fill, c.size, c.speed, c.eta, c.sep], ['bar scan', 33.33, '1.0 МБ / 3.0 МБ', '', '', false]);

    await emit(page, 'state', { state: 'download', message: 'Загрузка обновлений…' });
    await emit(page, 'progress', download());
    c = await controls(page);
    assert.equal(c.statusHTML, 'Загрузка: <b>patch-ru.mpq</b>');
    assert.deepEqual([c.bar, c.fill, c.size, c.speed, c.eta, c.sep],
      ['bar', 75, '3.00 ГБ / 4.00 ГБ   ·   файлов 2 / 5', '11.0 МБ/с', 'осталось 1 мин 35 с', true]);

    // no estimate yet, no file, nothing to do
    await emit(page, 'progress', download({ file: '', done: 0, total: 0, eta: -1, speed: undefined }));
    c = await controls(page);
    assert.equal(c.statusHTML, 'Загрузка: <b>…</b>');
    assert.deepEqual([c.fill, c.size, c.speed, c.eta, c.sep], [0, '0 Б / 0 Б   ·   файлов 2 / 5', '0.0 МБ/с', '', false]);

    await emit(page, 'progress', { phase: 'done', file: '', done: 10, total: 10, filesDone: 5, filesTotal: 5, speed: 0, eta: 0 });
    c = await controls(page);
    assert.deepEqual([c.bar, c.fill, c.statusHTML], ['bar idle', 100, 'Загрузка: <b>…</b>']);

    await emit(page, 'progress', { phase: 'unpack', done: 1, total: 2 });
    assert.deepEqual(await controls(page), c);
    await page.close();
  });

  test('the new launcher downloads under its own label', async () => {
    const page = await openPage({ noauto: '' });
    await emit(page, 'state', { state: 'selfupdate', message: 'Обновление лаунчера до версии 1.1.0…' });
    await emit(page, 'progress', download({ file: 'ashfen-rook-launcher.exe' }));
    assert.equal((await controls(page)).statusHTML, 'Обновление лаунчера: <b>ashfen-rook-launcher.exe</b>');
    await page.close();
  });

  test('the demo run goes from checking through download to ready', async () => {
    const page = await openPage();
    assert.equal((await controls(page)).status, 'Проверка обновлений…');
    await page.clock.runFor(400 + 250);
    let c = await controls(page);
    assert.equal(await page.evaluate(() => state), 'download');
    assert.match(c.status, /^Загрузка: .+\.mpq$/);
    assert.equal(c.speed, '11.0 МБ/с');
    await page.clock.runFor(10000);
    c = await controls(page);
    assert.deepEqual([c.status, c.playEnabled, c.pulse, c.updateShown, c.fill], ['Игра обновлена. Можно играть!', true, true, false, 100]);
    await page.close();
  });
});

describe('buttons', () => {
  test('Update pauses a run and resumes a paused one', async () => {
    const page = await openPage();
    await page.clock.runFor(400 + 250 * 3);
    await press(page, '#btnUpdate');
    assert.equal((await calls(page, 'Cancel')).length, 1);
    assert.equal((await calls(page, 'Start')).length, 1);
    const c = await controls(page);
    assert.equal(c.update, 'Продолжить');
    assert.equal(c.bar, 'bar paused');
    assert.match(c.size, /ГБ \/ 5\.77 ГБ/);
    assert.deepEqual([c.speed, c.eta, c.sep], ['', '', false]);

    await press(page, '#btnUpdate');
    assert.deepEqual((await calls(page, 'Start')).map((x) => x.args), [[false], [false]]);
    assert.equal((await controls(page)).update, 'Пауза');
    await page.close();
  });

  test('failures of Start and Play show the core\'s text for 5 seconds', async () => {
    const page = await openPage({ noauto: '', fail: 'Start,Play' });
    await press(page, '#btnUpdate');
    assert.equal((await controls(page)).toast, 'демо: сбой Start');
    await emit(page, 'state', { state: 'ready', message: 'Игра обновлена. Можно играть!' });
    await press(page, '#btnPlay');
    assert.equal((await controls(page)).toast, 'демо: сбой Play');
    await page.clock.runFor(4999);
    assert.notEqual((await controls(page)).toast, null);
    await page.clock.runFor(1);
    assert.equal((await controls(page)).toast, null);
    await page.close();
  });

  test('window buttons minimise and close', async () => {
    const page = await openPage({ noauto: '' });
    await page.click('#btnMin');
    await press(page, '#btnClose');
    assert.deepEqual((await calls(page)).map((c) => c.method).filter((m) => m === 'Minimise' || m === 'Close'), ['Minimise', 'Close']);
    await page.close();
  });
});

describe('first install', () => {
  test('a chosen folder is saved and the installation starts', async () => {
    const page = await openPage({ fresh: '', pick: 'D:\\Games' });
    await press(page, '#btnUpdate');
    assert.deepEqual((await calls(page, 'InstallDirFor')).map((c) => c.args), [['D:\\Games']]);
    const saved = await calls(page, 'SaveSettings');
    assert.equal(saved.length, 1);
    assert.deepEqual(saved[0].args[0], {
      gameDir: 'D:\\Games', edition: 'full', connections: 8, speedLimitMB: 0,
      autoUpdate: true, closeOnPlay: false, clearCache: true, writeRealmlist: true,
    });
    assert.deepEqual((await calls(page, 'Start')).map((c) => c.args), [[false]]);
    // paused and resumed later: no second folder question
    await emit(page, 'state', { state: 'cancelled', message: 'Загрузка приостановлена' });
    await press(page, '#btnUpdate');
    assert.equal((await calls(page, 'ChooseGameDir')).length, 1);
    assert.equal((await calls(page, 'Start')).length, 2);
    await page.close();
  });

  const stays = [
    { name: 'cancelling the folder dialog', query: {} , toast: null },
    { name: 'a failing folder dialog', query: { fail: 'ChooseGameDir' }, toast: 'демо: сбой ChooseGameDir' },
    { name: 'a failing save', query: { pick: 'D:\\Games', fail: 'SaveSettings' }, toast: null },
  ];
  for (const s of stays) {
    test(`${s.name} leaves the installation waiting`, async () => {
      const page = await openPage({ fresh: '', ...s.query });
      const before = await controls(page);
      await press(page, '#btnUpdate');
      const c = await controls(page);
      assert.deepEqual(await calls(page, 'Start'), []);
      assert.equal(c.toast, s.toast);
      assert.deepEqual({ ...c, toast: null }, { ...before, toast: null });
      await press(page, '#btnUpdate');
      assert.equal((await calls(page, 'ChooseGameDir')).length, 2, 'asks for the folder again');
      await page.close();
    });
  }
});

describe('background check', () => {
  const cases = [
    { name: 'game files waiting', pending: { files: 2, bytes: 734003200, launcher: false }, html: '<b>Доступно обновление игры (700.0 МБ).</b> Нажмите «Обновить».' },
    { name: 'a new launcher', pending: { files: 0, bytes: 0, launcher: true }, html: '<b>Доступна новая версия лаунчера.</b> Нажмите «Обновить».' },
    { name: 'nothing new', pending: { files: 0, bytes: 0, launcher: false }, html: null },
  ];
  for (const k of cases) {
    test(`every 15 minutes while ready: ${k.name}`, async () => {
      const page = await openPage({ noauto: '', pending: k.pending });
      await emit(page, 'state', { state: 'ready', message: 'Игра обновлена. Можно играть!' });
      await page.clock.fastForward(900000 - 2);
      assert.deepEqual(await calls(page, 'CheckUpdates'), []);
      await page.clock.fastForward(2);
      await settle(page);
      assert.equal((await calls(page, 'CheckUpdates')).length, 1);
      const c = await controls(page);
      assert.equal(c.statusHTML, k.html ?? '<b>Игра обновлена. Можно играть!</b>');
      assert.equal(c.updateShown, k.html !== null);
      assert.equal(c.update, 'Обновить');
      assert.equal(c.playEnabled, true);
      assert.equal(await page.evaluate(() => state), 'ready');
      await page.close();
    });
  }

  test('is skipped outside "ready" and survives failures', async () => {
    const page = await openPage({ noauto: '', fail: 'CheckUpdates' });
    await page.clock.fastForward(900000);
    assert.deepEqual(await calls(page, 'CheckUpdates'), []);
    await emit(page, 'state', { state: 'ready', message: 'ok' });
    await page.clock.fastForward(900000);
    await settle(page);
    assert.equal((await calls(page, 'CheckUpdates')).length, 1);
    assert.equal((await controls(page)).statusHTML, '<b>ok</b>');
    await page.close();
  });
});

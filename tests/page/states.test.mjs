// States that must stay true for the folder on screen: a folder changed during a run, the
// first-install question answered in the settings, a double click on Play, and an error
// state that shows the core's message for the player.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, emit, calls, controls, press } from './harness.mjs';

const downloading = async (page) => {
  await emit(page, 'state', { state: 'download', message: 'Загрузка обновлений…' });
  await emit(page, 'progress', { phase: 'download', file: 'Data/a.mpq', done: 1, total: 4, filesDone: 0, filesTotal: 1, speed: 1048576, eta: 3 });
};

const methods = async (page) => (await calls(page)).map((c) => c.method)
  .filter((m) => !['GetInfo', 'GetNews'].includes(m));

describe('a folder changed during a run', () => {
  test('without automatic updates, the run stops and the page offers Update, not Play', async () => {
    const page = await openPage({ noauto: '', pick: 'E:\\AR' });
    await press(page, '#btnUpdate');
    await page.clock.runFor(400 + 250);
    assert.equal(await page.evaluate(() => state), 'download');
    await press(page, '#btnGear');
    await press(page, '#setChoose');
    await press(page, '#setSave');
    assert.deepEqual(await methods(page), ['Start', 'ChooseGameDir', 'SaveSettings']);
    const c = await controls(page);
    assert.deepEqual([c.update, c.updateShown, c.updateEnabled, c.playEnabled],
      ['Обновить', true, true, false]);
    assert.equal(c.status, 'Папка игры или версия клиента изменены. Нажмите «Обновить», чтобы проверить файлы.');
    // the demo run for the old folder never ends in "ready"
    await page.clock.runFor(20000);
    assert.equal((await controls(page)).playEnabled, false);
    await press(page, '#btnUpdate');
    assert.equal((await calls(page, 'Start')).length, 2);
    assert.equal((await calls(page, 'ChooseGameDir')).length, 1);
    await page.close();
  });

  test('with automatic updates, a run for the new folder starts at once', async () => {
    const page = await openPage({ pick: 'E:\\AR' });
    await page.clock.runFor(400 + 250);
    await press(page, '#btnGear');
    await press(page, '#setChoose');
    await press(page, '#setSave');
    assert.deepEqual(await methods(page), ['Start', 'ChooseGameDir', 'SaveSettings', 'Start']);
    const c = await controls(page);
    assert.deepEqual([c.update, c.playEnabled, c.status], ['Пауза', false, 'Проверка обновлений…']);
    await page.close();
  });

  test('after "ready", a new folder turns Play off even when the check cannot start', async () => {
    const page = await openPage({ noauto: '', pick: 'E:\\AR', fail: 'Start' });
    await emit(page, 'state', { state: 'ready', message: 'Игра обновлена. Можно играть!' });
    await press(page, '#btnGear');
    await press(page, '#setChoose');
    await press(page, '#setSave');
    const c = await controls(page);
    assert.deepEqual([c.playEnabled, c.pulse, c.update, c.updateShown, c.toast],
      [false, false, 'Обновить', true, 'демо: сбой Start']);
    assert.equal(c.status, 'Папка игры или версия клиента изменены. Нажмите «Обновить», чтобы проверить файлы.');
    await page.close();
  });

  test('Verify with a new folder checks the new folder during a run', async () => {
    const page = await openPage({ noauto: '', pick: 'E:\\AR' });
    await downloading(page);
    await press(page, '#btnGear');
    await press(page, '#setChoose');
    await press(page, '#setVerify');
    assert.deepEqual((await calls(page, 'Start')).map((x) => x.args), [[true]]);
    assert.equal((await controls(page)).toast, null);
    await page.close();
  });
});

describe('the first-install question', () => {
  // Fresh start, the folder given in the settings; the run it starts is paused or fails.
  for (const [end, label] of [['cancelled', 'Продолжить'], ['error', 'Повторить']]) {
    test(`is answered by the settings: ${label} continues in that folder`, async () => {
      const page = await openPage({ fresh: '', pick: 'D:\\Games\\Ashfen-Rook' });
      await press(page, '#btnGear');
      await press(page, '#setChoose');
      await press(page, '#setSave');
      assert.deepEqual((await calls(page, 'Start')).map((x) => x.args), [[false]]);
      await emit(page, 'state', { state: end, message: 'x' });
      assert.equal((await controls(page)).update, label);
      await press(page, '#btnUpdate');
      assert.deepEqual(await methods(page), ['ChooseGameDir', 'SaveSettings', 'Start', 'Start']);
      assert.deepEqual(await calls(page, 'InstallDirFor'), []);
      await page.close();
    });
  }

  test('a save that failed leaves the question open', async () => {
    const page = await openPage({ fresh: '', pick: 'D:\\Games', fail: 'SaveSettings' });
    await press(page, '#btnGear');
    await press(page, '#setChoose');
    await press(page, '#setSave');
    assert.equal((await controls(page)).update, 'Установить');
    await press(page, '#btnUpdate');
    assert.equal((await calls(page, 'ChooseGameDir')).length, 2);
    await page.close();
  });
});

describe('Play', () => {
  test('a game that failed at once is told in a toast that stays 15 s', async () => {
    const page = await openPage({ noauto: '' });
    const message = 'Игра закрылась сразу после запуска (код ошибки 3). Проверьте файлы игры: ' +
      '«Настройки» → «Проверить целостность файлов».';
    await emit(page, 'gameExit', { code: 3, message });
    assert.equal((await controls(page)).toast, message);
    await page.clock.runFor(14000);
    assert.equal((await controls(page)).toast, message);
    await page.clock.runFor(1500);
    assert.equal((await controls(page)).toast, null);
    await page.close();
  });

  test('a double click calls the core once; the button comes back when the call returns', async () => {
    const page = await openPage({ noauto: '' });
    await emit(page, 'state', { state: 'ready', message: 'Игра обновлена. Можно играть!' });
    const during = await page.evaluate(() => {
      const b = document.getElementById('btnPlay');
      b.click();
      b.click();
      return b.disabled;
    });
    assert.equal(during, true);
    await page.clock.runFor(1);
    assert.equal((await calls(page, 'Play')).length, 1);
    assert.equal((await controls(page)).playEnabled, true);
    await page.close();
  });

  test('stays off after its call when the state left "ready" meanwhile', async () => {
    const page = await openPage({ noauto: '', fail: 'Play' });
    await emit(page, 'state', { state: 'ready', message: 'ok' });
    await page.evaluate(() => {
      document.getElementById('btnPlay').click();
      demoBackend.emit('state', { state: 'checking', message: 'Проверка обновлений…' });
    });
    await page.clock.runFor(1);
    const c = await controls(page);
    assert.equal(c.playEnabled, false);
    assert.equal(c.toast, 'демо: сбой Play');
    await page.close();
  });
});

describe('errors', () => {
  test('the core\'s message for a silent host shows after "Ошибка:" with Retry', async () => {
    const page = await openPage({ noauto: '' });
    await downloading(page);
    const msg = 'Сервер обновлений не отвечает. Проверьте подключение к интернету и попробуйте ещё раз.';
    await emit(page, 'state', { state: 'error', message: msg });
    const c = await controls(page);
    assert.deepEqual([c.status, c.update, c.updateShown, c.playEnabled, c.bar],
      ['Ошибка: ' + msg, 'Повторить', true, false, 'bar error']);
    assert.equal(await page.textContent('#announce'), 'Ошибка: ' + msg);
    await page.close();
  });
});

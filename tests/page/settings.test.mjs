import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, emit, calls, controls, press } from './harness.mjs';

const form = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    open: $('settingsModal').checkVisibility(),
    dir: $('setGameDir').value,
    conn: $('setConn').value, connLabel: $('setConnVal').textContent,
    limit: $('setLimit').value, limitLabel: $('setLimitVal').textContent,
    checks: ['setAuto', 'setCache', 'setRealm', 'setClose'].map((id) => $(id).checked),
    editionsShown: $('edField').checkVisibility(),
    editions: [...document.querySelectorAll('#setEdition .ed-btn')].map((b) => (b.classList.contains('on') ? '*' : '') + b.textContent),
  };
});

const slide = (page, id, value) => page.$eval(id, (el, v) => {
  el.value = v;
  el.dispatchEvent(new Event('input', { bubbles: true }));
}, value);

describe('settings dialog', () => {
  test('shows the stored settings, with the limit rounded and capped to the slider', async () => {
    const cases = [
      { limit: 150.5, want: ['100', '100 МБ/с'] },
      { limit: 2.6, want: ['3', '3 МБ/с'] },
      { limit: 0, want: ['0', 'без ограничения'] },
      { limit: undefined, want: ['0', 'без ограничения'] },
    ];
    const page = await openPage({ noauto: '', info: { settings: { connections: 12, closeOnPlay: true, clearCache: false } } });
    for (const c of cases) {
      // what the core answered last is what the dialog shows
      await page.evaluate((v) => { info.settings.speedLimitMB = v; }, c.limit ?? null);
      await press(page, '#btnGear');
      const f = await form(page);
      assert.deepEqual([f.limit, f.limitLabel], c.want, `limit ${c.limit}`);
      assert.deepEqual([f.open, f.dir, f.conn, f.connLabel, f.checks, f.editionsShown],
        [true, 'C:\\Games\\Ashfen-Rook', '12', '12', [false, false, true, true], false]);
      // the next save sends what the dialog shows
      await press(page, '#setSave');
      const saved = await calls(page, 'SaveSettings');
      assert.equal(saved.at(-1).args[0].speedLimitMB, Number(c.want[0]));
    }
    await page.close();
  });

  test('slider labels follow the sliders', async () => {
    const page = await openPage({ noauto: '' });
    await press(page, '#btnGear');
    await slide(page, '#setLimit', '25');
    await slide(page, '#setConn', '32');
    let f = await form(page);
    assert.deepEqual([f.limitLabel, f.connLabel], ['25 МБ/с', '32']);
    await slide(page, '#setLimit', '0');
    f = await form(page);
    assert.equal(f.limitLabel, 'без ограничения');
    await page.close();
  });

  test('Save without a new folder or edition stores the form and starts nothing', async () => {
    const page = await openPage({ noauto: '' });
    await press(page, '#btnGear');
    await slide(page, '#setConn', '4');
    await slide(page, '#setLimit', '7');
    await page.$eval('#setAuto', (el) => el.click());
    await page.$eval('#setClose', (el) => el.click());
    await press(page, '#setSave');
    const saved = await calls(page, 'SaveSettings');
    assert.deepEqual(saved.map((c) => c.args[0]), [{
      gameDir: 'C:\\Games\\Ashfen-Rook', edition: 'full', connections: 4, speedLimitMB: 7,
      autoUpdate: true, clearCache: true, writeRealmlist: true, closeOnPlay: true,
    }]);
    assert.deepEqual(await calls(page, 'Start'), []);
    assert.equal((await form(page)).open, false);
    assert.equal(await page.evaluate(() => info.settings.connections), 4);
    // reopening shows what was stored
    await press(page, '#btnGear');
    assert.deepEqual((await form(page)).checks, [true, true, true, true]);
    await page.close();
  });

  test('a new folder starts a run for it', async () => {
    const page = await openPage({ noauto: '', pick: 'E:\\AR' });
    await press(page, '#btnGear');
    await press(page, '#setChoose');
    assert.equal((await form(page)).dir, 'E:\\AR');
    assert.deepEqual(await calls(page, 'InstallDirFor'), []);
    await press(page, '#setSave');
    assert.equal((await calls(page, 'SaveSettings'))[0].args[0].gameDir, 'E:\\AR');
    assert.deepEqual((await calls(page, 'Start')).map((x) => x.args), [[false]]);
    assert.equal((await controls(page)).toast, null);
    await page.close();
  });

  test('Verify saves, then checks every file or asks to wait', async () => {
    for (const busy of [false, true]) {
      const page = await openPage({ noauto: '' });
      if (busy) await emit(page, 'state', { state: 'scan', message: 'Проверка файлов игры…' });
      await press(page, '#btnGear');
      await press(page, '#setVerify');
      assert.equal((await calls(page, 'SaveSettings')).length, 1);
      const c = await controls(page);
      if (busy) {
        assert.deepEqual(await calls(page, 'Start'), []);
        assert.equal(c.toast, 'Дождитесь окончания текущей проверки');
      } else {
        assert.deepEqual((await calls(page, 'Start')).map((x) => x.args), [[true]]);
      }
      await page.close();
    }
  });

  test('a failing save is reported and keeps the stored settings', async () => {
    const page = await openPage({ noauto: '', pick: 'E:\\AR', fail: 'SaveSettings' });
    await press(page, '#btnGear');
    await press(page, '#setChoose');
    await press(page, '#setSave');
    assert.equal((await controls(page)).toast, 'демо: сбой SaveSettings');
    assert.equal(await page.evaluate(() => info.settings.gameDir), 'C:\\Games\\Ashfen-Rook');
    assert.deepEqual(await calls(page, 'Start'), []);
    // Verify still checks, with the previous settings
    await press(page, '#btnGear');
    await press(page, '#setVerify');
    assert.deepEqual((await calls(page, 'Start')).map((x) => x.args), [[true]]);
    await page.close();
  });

  test('a cancelled or failing folder dialog leaves the text box', async () => {
    for (const q of [{}, { fail: 'ChooseGameDir' }]) {
      const page = await openPage({ noauto: '', ...q });
      await press(page, '#btnGear');
      await press(page, '#setChoose');
      assert.equal((await form(page)).dir, 'C:\\Games\\Ashfen-Rook');
      assert.equal((await controls(page)).toast, q.fail ? 'демо: сбой ChooseGameDir' : null);
      await page.close();
    }
  });

  test('editions: picking one is saved on Save and starts a run', async () => {
    const editions = [
      { id: 'full', name: 'Ashfen-Rook', hint: '' },
      { id: 'lite', name: '<i>Лёгкая</i>', hint: 'без HD-текстур & видео' },
    ];
    const page = await openPage({ noauto: '', info: { editions } });
    await press(page, '#btnGear');
    assert.deepEqual((await form(page)).editions, ['*Ashfen-Rook', '<i>Лёгкая</i>без HD-текстур & видео']);
    assert.equal(await page.$$eval('#setEdition i', (e) => e.length), 0);
    await press(page, '#setEdition .ed-btn:nth-child(2)');
    assert.deepEqual((await form(page)).editions, ['Ashfen-Rook', '*<i>Лёгкая</i>без HD-текстур & видео']);
    assert.deepEqual(await calls(page, 'SaveSettings'), []);
    await press(page, '#setSave');
    assert.equal((await calls(page, 'SaveSettings'))[0].args[0].edition, 'lite');
    assert.deepEqual((await calls(page, 'Start')).map((x) => x.args), [[false]]);
    await page.close();
  });

  test('a press on the backdrop closes without saving; inside the box it does not', async () => {
    const page = await openPage({ noauto: '' });
    await press(page, '#btnGear');
    await page.mouse.click(600, 360);   // inside the box
    assert.equal((await form(page)).open, true);
    await page.mouse.click(100, 360);   // backdrop
    assert.equal((await form(page)).open, false);
    assert.deepEqual(await calls(page, 'SaveSettings'), []);
    await page.close();
  });
});

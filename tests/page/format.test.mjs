import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './harness.mjs';

test('number and text formatting', async () => {
  const page = await openPage({ noauto: '' });
  const got = await page.evaluate(() => ({
    bytes: [0, 1023, 1024, 1536, 1048575, 1048576, 734003200, 2 ** 30, 1.5 * 2 ** 30, 6.2e9]
      .map((b) => [b, fmtBytes(b)]),
    eta: [-1, Infinity, NaN, undefined, 0, 59.4, 59.5, 3599, 3600, 3725, 90061]
      .map((s) => [String(s), fmtEta(s)]),
    speed: [0, 1000, 11 * 1048576, 1.25 * 1048576].map((b) => [b, fmtSpeed(b)]),
    esc: [esc('<b a="1">&</b>'), esc(undefined), esc(null)],
    base: [baseName('Data/ru/patch.mpq'), baseName('file'), baseName(''), baseName(undefined)],
  }));
  assert.deepEqual(got.bytes, [
    [0, '0 Б'], [1023, '1023 Б'], [1024, '1 КБ'], [1536, '2 КБ'], [1048575, '1024 КБ'],
    [1048576, '1.0 МБ'], [734003200, '700.0 МБ'], [2 ** 30, '1.00 ГБ'],
    [1.5 * 2 ** 30, '1.50 ГБ'], [6.2e9, '5.77 ГБ'],
  ]);
  assert.deepEqual(got.eta, [
    ['-1', ''], ['Infinity', ''], ['NaN', ''], ['undefined', ''], ['0', '0 с'],
    ['59.4', '59 с'], ['59.5', '1 мин 0 с'], ['3599', '59 мин 59 с'], ['3600', '1 ч 0 мин'],
    ['3725', '1 ч 2 мин'], ['90061', '25 ч 1 мин'],
  ]);
  assert.deepEqual(got.speed, [
    [0, '0.0 МБ/с'], [1000, '0.0 МБ/с'], [11 * 1048576, '11.0 МБ/с'], [1.25 * 1048576, '1.3 МБ/с'],
  ]);
  assert.deepEqual(got.esc, ['&lt;b a=&quot;1&quot;&gt;&amp;&lt;/b&gt;', '', '']);
  assert.deepEqual(got.base, ['patch.mpq', 'file', '', '']);
  await page.close();
});

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, calls, controls, press } from './harness.mjs';

const item = (i, over = {}) => ({ title: `Новость ${i}`, date: `0${i}.06.2025`, tag: `0${i}.06.2025`, url: `https://site.test/n${i}`, image: '', text: `Текст ${i}`, ...over });

const view = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    tag: $('newsTag').textContent,
    title: $('newsTitle').textContent,
    text: $('newsText').textContent,
    image: $('newsImg').checkVisibility() ? $('newsImg').style.backgroundImage : null,
    more: $('newsMore').checkVisibility(),
    nav: $('newsNav').checkVisibility(),
    counter: $('newsCounter').textContent,
    slide: ['slide-next', 'slide-prev'].filter((c) => $('newsBox').classList.contains(c)).join(),
  };
});
const idx = async (page) => (await view(page)).title;

describe('news carousel', () => {
  test('several items: arrows, keys, counter and wrap-around', async () => {
    const page = await openPage({ noauto: '', news: [item(1), item(2), item(3)] });
    let v = await view(page);
    assert.deepEqual([v.title, v.counter, v.nav, v.slide], ['Новость 1', '1 / 3', true, '']);
    await press(page, '#newsPrev');
    v = await view(page);
    assert.deepEqual([v.title, v.counter, v.slide], ['Новость 3', '3 / 3', 'slide-prev']);
    await page.keyboard.press('ArrowRight');
    v = await view(page);
    assert.deepEqual([v.title, v.slide], ['Новость 1', 'slide-next']);
    await page.keyboard.press('ArrowRight');
    assert.equal(await idx(page), 'Новость 2');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await idx(page), 'Новость 1');

    // keys belong to the news card only while it is displayed and no dialog is open
    await press(page, '#btnGear');
    await page.keyboard.press('ArrowRight');
    assert.equal(await idx(page), 'Новость 1');
    await page.mouse.click(1100, 100);
    await press(page, '.tab[data-tab="social"]');
    await page.keyboard.press('ArrowRight');
    await press(page, '.tab[data-tab="home"]');
    assert.equal(await idx(page), 'Новость 1');
    await page.close();
  });

  test('advances every 10 s, not while hovered, and a manual step restarts the period', async () => {
    const page = await openPage({ noauto: '', news: [item(1), item(2), item(3)] });
    await page.clock.runFor(9999);
    assert.equal(await idx(page), 'Новость 1');
    await page.clock.runFor(1);
    assert.equal(await idx(page), 'Новость 2');
    assert.equal((await view(page)).slide, 'slide-next');

    await page.clock.runFor(5000);
    await press(page, '#newsNext');                 // restarts the 10 s period
    await page.clock.runFor(9999);
    assert.equal(await idx(page), 'Новость 3');
    await page.clock.runFor(1);
    assert.equal(await idx(page), 'Новость 1');

    await page.mouse.move(200, 300);                // over the news card
    await page.clock.runFor(30000);
    assert.equal(await idx(page), 'Новость 1');
    await page.mouse.move(800, 300);
    await page.clock.runFor(10000);
    assert.equal(await idx(page), 'Новость 2');
    await page.close();
  });

  test('one item: no arrows, no counter, no advance, keys do nothing', async () => {
    const page = await openPage({ noauto: '', news: [item(1)] });
    await page.keyboard.press('ArrowRight');
    await page.clock.runFor(25000);
    const v = await view(page);
    assert.deepEqual([v.title, v.nav], ['Новость 1', false]);
    await page.close();
  });

  test('no news, or a failure, gives the built-in item', async () => {
    for (const q of [{ news: [] }, { news: 'null' }, { fail: 'GetNews' }]) {
      const page = await openPage({ noauto: '', ...q });
      const v = await view(page);
      assert.equal(v.tag, 'Ashfen-Rook', JSON.stringify(q));
      assert.match(v.text, /\nСледи за новостями!$/);
      assert.deepEqual([v.nav, v.more, v.image], [false, true, null]);
      await press(page, '#newsMore');
      assert.deepEqual((await calls(page, 'OpenURL')).map((c) => c.args[0]), ['https://ashfen-rook.example/']);
      assert.equal((await calls(page, 'GetNews')).length, 1);
      await page.close();
    }
  });

  test('chip, link and picture of an item', async () => {
    const news = [
      item(1, { date: '', tag: 'Патч' }),
      item(2, { date: '', tag: '', url: '', image: 'https://img.test/a"b.jpg' }),
      item(3, { title: '<script>window.hit=1</script>', text: 'a <b>&amp;</b>\nвторая строка' }),
    ];
    const page = await openPage({ noauto: '', news });
    let v = await view(page);
    assert.deepEqual([v.tag, v.more, v.image], ['Патч', true, null]);
    await press(page, '#newsMore');
    await press(page, '#newsNext');
    v = await view(page);
    assert.deepEqual([v.tag, v.more, v.image], ['Новости', true, 'url("https://img.test/a%22b.jpg")']);
    await press(page, '#newsMore');                  // falls back to the site
    await press(page, '#newsNext');
    v = await view(page);
    assert.deepEqual([v.title, v.text], ['<script>window.hit=1</script>', 'a <b>&amp;</b>\nвторая строка']);
    assert.equal(await page.$$eval('#newsBox script, #newsBox b', (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.hit), undefined);
    // the text's newline starts a new line
    assert.equal(await page.$eval('#newsText', (el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight))), 2);
    assert.deepEqual((await calls(page, 'OpenURL')).map((c) => c.args[0]), ['https://site.test/n1', 'https://ashfen-rook.example/']);
    await page.close();
  });

  test('an item without address and a site without link hides "Подробнее…"', async () => {
    const page = await openPage({ noauto: '', news: [item(1, { url: '' })], info: { links: { site: '' } } });
    assert.equal((await view(page)).more, false);
    await page.close();
  });
});

describe('tabs and links', () => {
  test('tabs show one card at a time', async () => {
    const page = await openPage({ noauto: '' });
    const shown = () => page.evaluate(() => ({
      cards: ['cardHome', 'cardSocial', 'cardCabinet'].filter((id) => document.getElementById(id).checkVisibility()),
      active: [...document.querySelectorAll('.tab.active')].map((t) => t.dataset.tab),
    }));
    assert.deepEqual(await shown(), { cards: ['cardHome'], active: ['home'] });
    await press(page, '.tab[data-tab="cabinet"]');
    assert.deepEqual(await shown(), { cards: ['cardCabinet'], active: ['cabinet'] });
    await press(page, '.tab[data-tab="social"]');
    assert.deepEqual(await shown(), { cards: ['cardSocial'], active: ['social'] });
    await page.close();
  });

  test('only links with an address get a button', async () => {
    const links = { site: 'https://s.test/', discord: 'https://d.test/', vk: '', telegram: '', youtube: 'https://y.test/', cabinet: '', register: 'https://s.test/register', features: 'https://s.test/f' };
    const page = await openPage({ noauto: '', info: { links } });
    const social = await page.$$eval('#socialLinks .link-btn', (b) => b.map((x) => [x.querySelector('.ico').textContent, x.textContent]));
    assert.deepEqual(social, [['◈', '◈Discord'], ['▶', '▶YouTube'], ['⚜', '⚜Сайт Ashfen-Rook'], ['❖', '❖Особенности сервера']]);
    const cabinet = await page.$$eval('#cardCabinet [data-link]', (b) => b.map((x) => [x.dataset.link, x.checkVisibility() || getComputedStyle(x).display !== 'none']));
    assert.deepEqual(cabinet, [['cabinet', false], ['register', true], ['features', true]]);
    await press(page, '.tab[data-tab="social"]');
    await press(page, '#socialLinks .link-btn:nth-child(2)');
    await press(page, '.tab[data-tab="cabinet"]');
    await press(page, '[data-link="features"]');
    assert.deepEqual((await calls(page, 'OpenURL')).map((c) => c.args[0]), ['https://y.test/', 'https://s.test/f']);
    await page.close();
  });
});

describe('toasts', () => {
  test('the "updated" toast stays 4 s and a later toast replaces it', async () => {
    const page = await openPage({ noauto: '', updated: '', fail: 'Start' });
    assert.equal((await controls(page)).toast, 'Лаунчер обновлён до версии 1.0.0');
    await page.clock.runFor(3999);
    assert.notEqual((await controls(page)).toast, null);
    await page.clock.runFor(1);
    assert.equal((await controls(page)).toast, null);

    await page.reload();
    await page.clock.runFor(3000);
    await press(page, '#btnUpdate');                 // Start fails: a 5 s toast replaces it
    assert.equal((await controls(page)).toast, 'демо: сбой Start');
    await page.clock.runFor(4000);
    assert.equal((await controls(page)).toast, 'демо: сбой Start');
    await page.clock.runFor(1000);
    assert.equal((await controls(page)).toast, null);
    await page.close();
  });
});

'use strict';

/* How the page reaches the launcher core.
 *
 * The desktop shell defines `window.ashfen` before this script runs:
 *   ashfen.GetInfo()  ashfen.Start(full)  ashfen.Cancel()  ashfen.CheckUpdates()
 *   ashfen.SaveSettings(settings)  ashfen.SetSpeedLimit(mb)  ashfen.Play()
 *   ashfen.ChooseGameDir()  ashfen.InstallDirFor(dir)  ashfen.OpenGameDir()
 *   ashfen.OpenURL(url)  ashfen.Minimise()  ashfen.Close()  ashfen.GetNews()
 *     Each returns a Promise that resolves with the method's JSON result (undefined when
 *     it has none) or rejects with the core's error text (a string, or an Error whose
 *     message is that text).
 *   ashfen.on(event, handler)
 *     "state" calls handler({state, message, build}); "progress" calls handler(Progress);
 *     "gameExit" calls handler({code, message}) when the started game ended with a failure
 *     right after its start.
 *
 * Window dragging: a primary-button press starts a window move when the pressed element's
 * computed CSS custom property `--app-region` is "drag". The top bar sets "drag"; the tabs
 * and the window buttons set "no-drag". The property inherits, so the logo (which ignores
 * the pointer anyway) and the bar's empty space drag, the buttons inside do not.
 *
 * In an ordinary browser there is no `window.ashfen`, and the page runs on `demoBackend`.
 */
const demoBackend = window.ashfen ? null : makeDemoBackend(location.search);
const core = window.ashfen || demoBackend;

/* ---------- constants and state ---------- */

const BUSY = ['checking', 'selfupdate', 'scan', 'download'];
const cards = { home: 'cardHome', social: 'cardSocial', cabinet: 'cardCabinet' };
const SOCIAL = [
  ['discord', 'Discord', '◈'],
  ['vk', 'ВКонтакте', '✦'],
  ['telegram', 'Telegram', '➤'],
  ['youtube', 'YouTube', '▶'],
  ['site', 'Сайт Ashfen-Rook', '⚜'],
  ['features', 'Особенности сервера', '❖'],
];
const FALLBACK_NEWS = [{
  date: 'Ashfen-Rook',
  title: 'Добро пожаловать в мир Ashfen-Rook!',
  text: 'Пепельные пустоши, бронзовые крепости и огонь старых войн: классический сервер ' +
    'с бережно выверенными рейтами, живыми рейдами и честной экономикой.\nСледи за новостями!',
  url: '',
}];
const RESUME_HINT = ' — нажмите «Продолжить», загрузка продолжится с места остановки';
const CHANGED_HINT = 'Папка игры или версия клиента изменены. Нажмите «Обновить», чтобы проверить файлы.';

let info = null;
let state = 'idle';
let news = [];
let newsIdx = 0;
let newsTimer = null;
let newsHover = false;
let needInstall = false;
let pickedEdition = null;
let newsTarget = '';
let newsStopped = false;
let toastTimer = null;
let playing = false;      // a Play call is out: the button stays off until it returns
let modalOpener = null;   // where the focus goes back when the dialog closes

// The system asks for less motion: no embers, and the news do not turn by themselves. It may
// ask while the page is open, too.
const reducedMotion = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : { matches: false };
// Progress is read out at most this often; states at once.
const ANNOUNCE_EVERY = 10000;

const $ = (id) => document.getElementById(id);

/* ---------- formatting ---------- */

// Rounds to `d` decimals, halves up, with a point as separator.
function fixed(x, d) {
  const m = 10 ** d;
  return (Math.round(x * m) / m).toFixed(d);
}

function fmtBytes(b) {
  b = Number(b) || 0;
  if (b >= 2 ** 30) return fixed(b / 2 ** 30, 2) + ' ГБ';
  if (b >= 2 ** 20) return fixed(b / 2 ** 20, 1) + ' МБ';
  if (b >= 2 ** 10) return fixed(b / 2 ** 10, 0) + ' КБ';
  return b + ' Б';
}

function fmtSpeed(bps) {
  return fixed((Number(bps) || 0) / 2 ** 20, 1) + ' МБ/с';
}

function fmtEta(s) {
  if (typeof s !== 'number' || !(s >= 0) || !Number.isFinite(s)) return '';
  s = Math.round(s);
  if (s < 60) return s + ' с';
  const m = Math.floor(s / 60);
  const h = Math.floor(s / 3600);
  if (h > 0) return h + ' ч ' + (m % 60) + ' мин';
  return m + ' мин ' + (s % 60) + ' с';
}

function esc(t) {
  if (t == null) return '';
  return String(t).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

function baseName(p) {
  if (p == null) return '';
  p = String(p);
  return p.slice(p.lastIndexOf('/') + 1);
}

function errText(e) {
  if (e == null) return '';
  if (typeof e === 'string') return e;
  return e.message != null ? String(e.message) : String(e);
}

/* ---------- small views ---------- */

function toast(msg, ms = 5000) {
  const el = $('toast');
  el.textContent = msg;
  el.classList.remove('hidden');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.add('hidden'), ms);
}

function setStatusText(text) { $('statusText').textContent = text; }
// Only for markup built here; every outside text in it has been through esc().
function setStatusHTML(html) { $('statusText').innerHTML = html; }

function setBar(pct, mode) {
  pct = Math.min(100, Math.max(0, Number(pct) || 0));
  $('barFill').style.width = pct.toFixed(2) + '%';
  const bar = $('bar');
  bar.className = mode ? 'bar ' + mode : 'bar';
  bar.setAttribute('aria-valuenow', String(Math.round(pct)));
  bar.setAttribute('aria-valuetext', fixed(pct, 0) + '%');
}

function setMeta(size, speed, eta) {
  $('metaSize').textContent = size || '';
  $('metaSpeed').textContent = speed || '';
  $('metaEta').textContent = eta || '';
  $('metaSep').classList.toggle('hidden', !(speed && eta));
}

function setUpdateLabel(text) { $('btnUpdate').firstElementChild.textContent = text; }

/* What a screen reader says, through one polite live region: each state as it comes, and
 * the progress at a calm rate (its latest figures at most every ANNOUNCE_EVERY ms), never
 * every tick. The visible status line itself is not live. */
let announcedAt = -Infinity;
let announceTimer = null;
let pendingProgress = '';

function announceNow(text) {
  clearTimeout(announceTimer);
  announceTimer = null;
  pendingProgress = '';
  $('announce').textContent = text;
  announcedAt = Date.now();
}

function announceProgress(text) {
  pendingProgress = text;
  const wait = announcedAt + ANNOUNCE_EVERY - Date.now();
  if (wait <= 0) {
    announceNow(text);
  } else if (!announceTimer) {
    announceTimer = setTimeout(() => {
      announceTimer = null;
      if (pendingProgress) announceNow(pendingProgress);
    }, wait);
  }
}

// Shows Update with a status of the page's own, as when nothing has been checked yet.
function offerUpdate(text) {
  $('btnUpdate').classList.remove('hidden');
  $('btnUpdate').disabled = false;
  setUpdateLabel('Обновить');
  setStatusText(text);
  announceNow(text);
}

/* ---------- update run ---------- */

function applyState(s) {
  s = s || {};
  state = String(s.state == null ? '' : s.state);
  const msg = s.message == null ? '' : String(s.message);
  const ready = state === 'ready';

  $('btnPlay').disabled = !ready || playing;
  $('btnPlay').classList.toggle('pulse', ready);
  $('btnUpdate').disabled = false;
  $('btnUpdate').classList.toggle('hidden', ready);
  if (BUSY.includes(state)) setUpdateLabel('Пауза');
  else if (state === 'cancelled') setUpdateLabel('Продолжить');
  else if (state === 'error') setUpdateLabel('Повторить');
  else if (ready) setUpdateLabel('Обновить');

  switch (state) {
    case 'checking':
    case 'selfupdate':
      setStatusText(msg);
      setBar(0, 'idle');
      setMeta();
      break;
    case 'ready':
      setStatusHTML('<b>' + esc(msg) + '</b>');
      setBar(100, 'idle');
      setMeta();
      break;
    case 'cancelled':
      setStatusText(msg + RESUME_HINT);
      $('barFill').parentElement.classList.add('paused');
      $('metaSpeed').textContent = '';
      $('metaEta').textContent = '';
      $('metaSep').classList.add('hidden');
      break;
    case 'error':
      setStatusText('Ошибка: ' + msg);
      setBar(100, 'error');
      setMeta();
      break;
  }
  // The status line keeps its last progress through "scan" and "download"; the state's own
  // message is what is new there.
  if (state === 'scan' || state === 'download') announceNow(msg);
  else if (BUSY.includes(state) || ['ready', 'cancelled', 'error'].includes(state)) {
    announceNow($('statusText').textContent);
  }
}

function applyProgress(p) {
  p = p || {};
  const done = Number(p.done) || 0;
  const total = Number(p.total) || 0;
  const pct = total > 0 ? done / total * 100 : 0;
  switch (p.phase) {
    case 'scan':
      setStatusText('Проверка файлов игры… ' + fixed(pct, 0) + '%');
      setBar(pct, 'scan');
      setMeta(fmtBytes(done) + ' / ' + fmtBytes(total));
      announceProgress('Проверка файлов игры: ' + fixed(pct, 0) + '%');
      break;
    case 'download': {
      const label = state === 'selfupdate' ? 'Обновление лаунчера' : 'Загрузка';
      setStatusHTML(esc(label) + ': <b>' + (esc(baseName(p.file)) || '…') + '</b>');
      setBar(pct);
      const eta = typeof p.eta === 'number' && p.eta >= 0 ? fmtEta(p.eta) : '';
      setMeta(
        fmtBytes(done) + ' / ' + fmtBytes(total) +
          '   ·   файлов ' + (Number(p.filesDone) || 0) + ' / ' + (Number(p.filesTotal) || 0),
        fmtSpeed(p.speed || 0),
        eta ? 'осталось ' + eta : '');
      announceProgress(label + ': ' + fixed(pct, 0) + '%, ' + fmtSpeed(p.speed || 0) +
        (eta ? ', осталось ' + eta : ''));
      break;
    }
    case 'done':
      setBar(100, 'idle');
      break;
  }
}

async function start(full) {
  try {
    await core.Start(!!full);
  } catch (e) {
    toast(errText(e));
  }
}

async function onUpdatePress() {
  if (BUSY.includes(state)) {
    // The pause shows once the core reports "cancelled".
    Promise.resolve().then(() => core.Cancel()).catch(() => {});
    return;
  }
  if (needInstall) {
    let dir;
    try {
      dir = await core.ChooseGameDir();
    } catch (e) {
      toast(errText(e));
      return;
    }
    if (!dir) return;
    try {
      dir = await core.InstallDirFor(dir);
      info.settings = await core.SaveSettings({ ...info.settings, gameDir: dir });
    } catch (e) {
      return; // needInstall stays set; the next press asks again
    }
    needInstall = false;
  }
  await start(false);
}

async function onPlayPress() {
  // A double click: the second press finds the button off and the call still out.
  if (playing) return;
  playing = true;
  $('btnPlay').disabled = true;
  try {
    await core.Play();
  } catch (e) {
    toast(errText(e));
  } finally {
    playing = false;
    $('btnPlay').disabled = state !== 'ready';
  }
}

async function backgroundCheck() {
  if (state !== 'ready' || typeof core.CheckUpdates !== 'function') return;
  let p;
  try {
    p = await core.CheckUpdates();
  } catch (e) {
    return; // offline: try again next period
  }
  // A run may have started while the check was out.
  if (state !== 'ready' || !p) return;
  const files = Number(p.files) || 0;
  if (!(files > 0) && !p.launcher) return;
  const what = files > 0
    ? 'Доступно обновление игры (' + fmtBytes(p.bytes) + ').'
    : 'Доступна новая версия лаунчера.';
  setStatusHTML('<b>' + esc(what) + '</b> Нажмите «Обновить».');
  setUpdateLabel('Обновить');
  $('btnUpdate').classList.remove('hidden');
}

/* ---------- tabs and links ---------- */

function showTab(key) {
  for (const tab of document.querySelectorAll('.tab')) {
    tab.classList.toggle('active', tab.dataset.tab === key);
    if (tab.dataset.tab === key) tab.setAttribute('aria-current', 'true');
    else tab.removeAttribute('aria-current');
  }
  for (const [k, id] of Object.entries(cards)) $(id).classList.toggle('hidden', k !== key);
}

function linkOf(key) {
  return (info && info.links && info.links[key]) || '';
}

function openURL(url) {
  if (url) Promise.resolve().then(() => core.OpenURL(url)).catch(() => {});
}

function renderSocial() {
  const list = $('socialLinks');
  list.textContent = '';
  for (const [key, label, glyph] of SOCIAL) {
    const url = linkOf(key);
    if (!url) continue;
    const b = document.createElement('button');
    b.className = 'link-btn';
    b.innerHTML = '<span class="ico">' + esc(glyph) + '</span>' + esc(label);
    b.addEventListener('click', () => openURL(url));
    list.appendChild(b);
  }
  for (const b of document.querySelectorAll('#cardCabinet [data-link]')) {
    b.classList.toggle('hidden', !linkOf(b.dataset.link));
  }
}

/* ---------- news carousel ---------- */

async function loadNews() {
  let answer;
  try {
    answer = await core.GetNews();
  } catch (e) {
    answer = null;
  }
  news = Array.isArray(answer) && answer.length > 0 ? answer : FALLBACK_NEWS;
  newsIdx = 0;
  renderNews();
  restartNewsTimer();
}

// A CSS url() value that no address can break out of.
function cssURL(u) {
  return 'url("' + String(u).replace(/"/g, '%22').replace(/\\/g, '%5C').replace(/[\r\n]/g, '') + '")';
}

function renderNews(dir) {
  const n = news[newsIdx] || FALLBACK_NEWS[0];
  $('newsTag').textContent = n.date || n.tag || 'Новости';
  $('newsTitle').textContent = n.title || '';
  $('newsText').textContent = n.text || '';

  const img = $('newsImg');
  if (n.image) {
    img.style.backgroundImage = cssURL(n.image);
    img.classList.remove('hidden');
  } else {
    img.style.backgroundImage = '';
    img.classList.add('hidden');
  }

  newsTarget = n.url || linkOf('site');
  $('newsMore').classList.toggle('hidden', !newsTarget);
  $('newsNav').classList.toggle('hidden', news.length < 2);
  $('newsCounter').textContent = (newsIdx + 1) + ' / ' + news.length;

  const box = $('newsBox');
  box.classList.remove('slide-next', 'slide-prev');
  void box.offsetWidth; // restart the animation
  if (dir > 0) box.classList.add('slide-next');
  else if (dir < 0) box.classList.add('slide-prev');

  const next = news.length ? news[(newsIdx + 1) % news.length] : null;
  if (next && next.image) new Image().src = next.image;
}

// A news item the player turned to is read out; one that turned by itself is not.
function showNews(step) {
  if (news.length < 2) return;
  newsIdx = (newsIdx + step + news.length) % news.length;
  $('newsBox').setAttribute('aria-live', 'polite');
  renderNews(step);
  restartNewsTimer();
}

// The news turn every 10 s, except while stopped by the player or by the system's reduced
// motion, hovered, or holding the keyboard's focus.
function restartNewsTimer() {
  clearInterval(newsTimer);
  newsTimer = null;
  if (news.length < 2) return;
  newsTimer = setInterval(() => {
    if (newsStopped || newsHover || document.hidden || $('cardHome').contains(document.activeElement)) return;
    newsIdx = (newsIdx + 1) % news.length;
    $('newsBox').setAttribute('aria-live', 'off');
    renderNews(1);
  }, 10000);
}

function setNewsStopped(stopped) {
  newsStopped = stopped;
  const b = $('newsPause');
  b.setAttribute('aria-pressed', String(stopped));
  b.textContent = stopped ? '▶' : '❚❚';
  b.title = stopped ? 'Листать новости' : 'Остановить листание';
}

/* ---------- settings dialog ---------- */

function limitLabel(v) {
  v = Number(v) || 0;
  return v === 0 ? 'без ограничения' : v + ' МБ/с';
}

// The limit as its label says it, also to a screen reader ("без ограничения" at 0).
function showLimit() {
  const text = limitLabel($('setLimit').value);
  $('setLimitVal').textContent = text;
  $('setLimit').setAttribute('aria-valuetext', text);
}

function renderEditions() {
  const eds = (info && info.editions) || [];
  $('edField').classList.toggle('hidden', eds.length < 2);
  const row = $('setEdition');
  row.textContent = '';
  if (eds.length < 2) return;
  for (const ed of eds) {
    const b = document.createElement('button');
    b.className = 'ed-btn' + (ed.id === pickedEdition ? ' on' : '');
    b.setAttribute('aria-pressed', String(ed.id === pickedEdition));
    b.innerHTML = '<b>' + esc(ed.name) + '</b><small>' + esc(ed.hint) + '</small>';
    b.addEventListener('click', () => {
      pickedEdition = ed.id;
      renderEditions();
      // The buttons are made anew: the focus stays on the one just picked.
      $('setEdition').children[eds.indexOf(ed)].focus();
    });
    row.appendChild(b);
  }
}

function openSettings() {
  if (!info) return;
  const s = info.settings || {};
  pickedEdition = s.edition;
  renderEditions();
  $('setGameDir').value = s.gameDir || '';
  $('setConn').value = s.connections;
  $('setConnVal').textContent = $('setConn').value;
  $('setLimit').value = Math.round(Number(s.speedLimitMB) || 0);
  showLimit();
  $('setAuto').checked = !!s.autoUpdate;
  $('setCache').checked = !!s.clearCache;
  $('setRealm').checked = !!s.writeRealmlist;
  $('setClose').checked = !!s.closeOnPlay;
  // A modal dialog: the rest of the page is out of reach until it closes, and the focus
  // starts on its first control and comes back to where it was.
  modalOpener = document.activeElement;
  for (const id of BEHIND_MODAL) $(id).inert = true;
  $('settingsModal').classList.remove('hidden');
  tabbables($('settingsModal'))[0]?.focus();
}

const BEHIND_MODAL = ['topbar', 'main', 'bottombar'];

function tabbables(root) {
  return [...root.querySelectorAll('button, input, [tabindex]:not([tabindex="-1"])')]
    .filter((el) => !el.disabled && el.getClientRects().length > 0);  // shown, in older engines too
}

function closeSettings() {
  if ($('settingsModal').classList.contains('hidden')) return;
  $('settingsModal').classList.add('hidden');
  for (const id of BEHIND_MODAL) $(id).inert = false;
  const back = modalOpener && modalOpener.isConnected && modalOpener !== document.body ? modalOpener : $('btnGear');
  modalOpener = null;
  back.focus();
}

// Escape closes the dialog without saving; Tab and Shift+Tab go round inside it.
function onModalKey(e) {
  if (e.key === 'Escape') {
    e.preventDefault();
    closeSettings();
    return;
  }
  if (e.key !== 'Tab') return;
  const list = tabbables($('settingsModal'));
  if (!list.length) return;
  const first = list[0];
  const last = list[list.length - 1];
  if (e.shiftKey && (document.activeElement === first || !list.includes(document.activeElement))) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (document.activeElement === last || !list.includes(document.activeElement))) {
    e.preventDefault();
    first.focus();
  }
}

// Saves the form; answers whether the game folder or the edition changed, and whether a run
// was going on (the core cancels one that a new folder or edition makes pointless).
async function saveSettingsFromForm() {
  const wasBusy = BUSY.includes(state);
  const prev = info.settings || {};
  const oldDir = prev.gameDir;
  const oldEdition = prev.edition;
  const s = {
    gameDir: $('setGameDir').value,
    edition: pickedEdition || prev.edition,
    connections: Number($('setConn').value),
    speedLimitMB: Number($('setLimit').value),
    autoUpdate: $('setAuto').checked,
    clearCache: $('setCache').checked,
    writeRealmlist: $('setRealm').checked,
    closeOnPlay: $('setClose').checked,
  };
  try {
    info.settings = await core.SaveSettings(s);
  } catch (e) {
    toast(errText(e));
  }
  closeSettings();
  const now = info.settings || {};
  const changed = now.gameDir !== oldDir || now.edition !== oldEdition;
  // A folder given here is the game's folder: the first-install question is answered.
  if (changed && now.gameDir && needInstall) {
    needInstall = false;
    setUpdateLabel('Обновить');
  }
  // The core forgot its readiness with the old folder or edition; so does the page, until
  // a run checks the new one.
  if (changed && state === 'ready') {
    state = 'cancelled';
    $('btnPlay').disabled = true;
    $('btnPlay').classList.remove('pulse');
    offerUpdate(CHANGED_HINT);
  }
  return { changed, wasBusy };
}

async function onSave() {
  const { changed, wasBusy } = await saveSettingsFromForm();
  if (!changed) return;
  // The core has stopped the run that checked the old folder; without automatic updates
  // the player decides when the new one is checked.
  if (wasBusy && !(info.settings || {}).autoUpdate) {
    offerUpdate(CHANGED_HINT);
    return;
  }
  await start(false);
}

async function onVerify() {
  const { changed, wasBusy } = await saveSettingsFromForm();
  if (wasBusy && !changed) toast('Дождитесь окончания текущей проверки');
  else await start(true);
}

async function onChooseDir() {
  try {
    const dir = await core.ChooseGameDir();
    if (dir) $('setGameDir').value = dir;
  } catch (e) {
    toast(errText(e));
  }
}

/* ---------- embers ---------- */

function embers() {
  const canvas = $('embers');
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const W = 1200;
  const H = 720;
  const spawn = (initial) => ({
    x: Math.random() * W,
    y: initial ? Math.random() * H : 730 + Math.random() * 40,
    r: 0.5 + Math.random() * 1.8,
    vy: -(0.25 + Math.random() * 0.6),
    drift: (Math.random() - 0.5) * 0.25,
    a: 0.3 + Math.random() * 0.6,
    w: Math.random() * Math.PI * 2,
  });
  const parts = Array.from({ length: 70 }, () => spawn(true));
  let last = -Infinity;

  const frame = (now) => {
    requestAnimationFrame(frame);
    if (document.hidden || reducedMotion.matches || now - last < 33) return;
    last = now;
    ctx.clearRect(0, 0, W, H);
    ctx.globalCompositeOperation = 'lighter';
    for (let i = 0; i < parts.length; i++) {
      const p = parts[i];
      p.w += 0.03;
      p.x += p.drift + Math.sin(p.w) * 0.3;
      p.y += p.vy;
      const fade = Math.min(1, p.y / 300);
      if (fade > 0) {
        const R = p.r * 4;
        const g = ctx.createRadialGradient(p.x, p.y, 0, p.x, p.y, R);
        g.addColorStop(0, `rgba(255,190,90,${p.a * fade})`);
        g.addColorStop(0.4, `rgba(255,90,20,${p.a * 0.5 * fade})`);
        g.addColorStop(1, 'rgba(255,40,0,0)');
        ctx.fillStyle = g;
        ctx.beginPath();
        ctx.arc(p.x, p.y, R, 0, Math.PI * 2);
        ctx.fill();
      }
      if (p.y < -10) parts[i] = spawn(false);
    }
  };
  requestAnimationFrame(frame);
}

/* ---------- start-up ---------- */

function bindControls() {
  for (const tab of document.querySelectorAll('.tab')) {
    tab.addEventListener('click', () => showTab(tab.dataset.tab));
  }
  for (const b of document.querySelectorAll('[data-link]')) {
    b.addEventListener('click', () => {
      if (info) openURL(linkOf(b.dataset.link));
    });
  }
  $('btnMin').addEventListener('click', () => Promise.resolve().then(() => core.Minimise()).catch(() => {}));
  $('btnClose').addEventListener('click', () => Promise.resolve().then(() => core.Close()).catch(() => {}));
  $('btnUpdate').addEventListener('click', onUpdatePress);
  $('btnPlay').addEventListener('click', onPlayPress);
  $('btnGear').addEventListener('click', openSettings);

  $('newsPause').addEventListener('click', () => setNewsStopped(!newsStopped));
  setNewsStopped(reducedMotion.matches);
  reducedMotion.addEventListener?.('change', () => { if (reducedMotion.matches) setNewsStopped(true); });
  $('newsPrev').addEventListener('click', () => showNews(-1));
  $('newsNext').addEventListener('click', () => showNews(1));
  $('newsMore').addEventListener('click', () => openURL(newsTarget));
  $('cardHome').addEventListener('mouseenter', () => { newsHover = true; });
  $('cardHome').addEventListener('mouseleave', () => { newsHover = false; });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    if ($('cardHome').classList.contains('hidden') || !$('settingsModal').classList.contains('hidden')) return;
    showNews(e.key === 'ArrowLeft' ? -1 : 1);
  });
  $('settingsModal').addEventListener('keydown', onModalKey);

  $('setOpen').classList.add('plain');
  $('setOpen').addEventListener('click', () => Promise.resolve().then(() => core.OpenGameDir()).catch(() => {}));
  $('setChoose').addEventListener('click', onChooseDir);
  $('setConn').addEventListener('input', () => { $('setConnVal').textContent = $('setConn').value; });
  $('setLimit').addEventListener('input', showLimit);
  $('setSave').addEventListener('click', onSave);
  $('setVerify').addEventListener('click', onVerify);
  // A press (not a click) on the backdrop: a slider dragged out of the box must not close it.
  $('settingsModal').addEventListener('mousedown', (e) => {
    if (e.target === $('settingsModal')) closeSettings();
  });
}

async function init() {
  core.on('state', applyState);
  core.on('progress', applyProgress);
  // The window has just come back up for this; the player reads it with time to spare.
  core.on('gameExit', (e) => { if (e && e.message) toast(String(e.message), 15000); });
  try {
    info = await core.GetInfo();
  } catch (e) {
    toast(errText(e));
    return;
  }

  let version = 'v' + (info.version || '');
  if (info.build) version += ' · #' + info.build;
  if (info.signed === false) version += ' · без подписи';
  $('versionText').textContent = version;

  renderSocial();
  loadNews();
  if (info.updated) toast('Лаунчер обновлён до версии ' + (info.version || ''), 4000);
  document.addEventListener('contextmenu', (e) => e.preventDefault());

  if (!info.gameFound) {
    state = 'cancelled';
    needInstall = true;
    setUpdateLabel('Установить');
    setStatusHTML('<b>Игра не установлена.</b> Нажмите «Установить» и выберите папку (≈31 ГБ).' +
      '<br>Игра уже есть? Укажите её папку в настройках ⚙');
    setBar(0, 'idle');
    setMeta();
    return;
  }
  if (info.settings && info.settings.autoUpdate) {
    await start(false);
    return;
  }
  state = 'cancelled';
  setUpdateLabel('Обновить');
  setStatusText('Нажмите «Обновить», чтобы проверить файлы игры.');
  setBar(0, 'idle');
  setMeta();
}

/* ---------- demo back end ---------- */

/* Stands in for the core in an ordinary browser. Query parameters shape it:
 *   fresh            the game is not installed
 *   noauto           autoUpdate off
 *   updated          the launcher has just updated itself
 *   info=JSON        merged into GetInfo's answer (settings and links merged key by key)
 *   news=JSON        GetNews's answer
 *   pick=TEXT        ChooseGameDir's answer (empty by default: the user cancels)
 *   pending=JSON     CheckUpdates's answer
 *   fail=A,B         these methods fail with "демо: сбой <name>"
 * Tests drive it further through `demoBackend.emit(event, payload)` and read the calls
 * made on it from `demoBackend.calls`. */
function makeDemoBackend(search) {
  const q = new URLSearchParams(search);
  const json = (key, fallback) => {
    if (!q.has(key)) return fallback;
    try { return JSON.parse(q.get(key)); } catch (e) { return fallback; }
  };
  const failing = new Set((q.get('fail') || '').split(',').filter(Boolean));
  const handlers = { state: [], progress: [], gameExit: [] };
  const calls = [];

  const over = json('info', {});
  const demoInfo = {
    version: '1.0.0',
    build: '13',
    signed: true,
    gameFound: !search.includes('fresh'),
    updated: q.has('updated'),
    ...over,
    settings: {
      gameDir: 'C:\\Games\\Ashfen-Rook',
      edition: 'full',
      connections: 8,
      speedLimitMB: 0,
      autoUpdate: !q.has('noauto'),
      closeOnPlay: false,
      clearCache: true,
      writeRealmlist: true,
      ...(over.settings || {}),
    },
    links: {
      site: 'https://ashfen-rook.example/',
      features: '#', cabinet: '#', register: '#', discord: '#', vk: '#', telegram: '#',
      ...(over.links || {}),
    },
    editions: over.editions || [{ id: 'full', name: 'Ashfen-Rook', hint: '', manifests: ['manifest-sd.json', 'manifest-hd.json'] }],
  };
  const demoNews = json('news', [
    {
      title: 'Открыт рейд «Пепельный шпиль»',
      date: '12.06.2025', tag: '12.06.2025',
      url: 'https://ashfen-rook.example/news/ash-spire',
      image: 'img/bg.jpg',
      text: 'Бронзовые врата шпиля открыты. Десять героев, три стража пламени и владыка пепла ждут смельчаков.\nНаграды обновлены, рейтинг гильдий обнуляется в среду.',
    },
    {
      title: 'Патч 3.4: кузнечное дело и новые рецепты',
      date: '05.06.2025', tag: '05.06.2025',
      url: 'https://ashfen-rook.example/news/patch-3-4',
      image: 'img/bg.jpg',
      text: 'Переработана ветка кузнеца: сорок новых рецептов, закалка оружия в огне вулкана и исправление ошибок прошлого обновления.',
    },
    {
      title: 'Турнир арены: регистрация открыта',
      date: '28.05.2025', tag: '28.05.2025',
      url: '', image: '',
      text: 'Команды 3×3, призовой фонд — редкие ездовые ящеры.\nРегистрация до конца месяца на сайте проекта.',
    },
  ]);

  const TOTAL = 6.2e9;
  const SPEED = 11 * 1048576;
  const ARCHIVES = ['Data/common.mpq', 'Data/expansion.mpq', 'Data/patch-ru.mpq', 'Data/sound.mpq'];
  let running = false;
  let done = 6.15e9;
  let timeout = null;
  let interval = null;

  const emit = (event, payload) => { for (const h of handlers[event] || []) h(payload); };
  const stop = () => {
    clearTimeout(timeout);
    clearInterval(interval);
    running = false;
  };
  const tick = () => {
    done = Math.min(TOTAL, done + SPEED * 0.25);
    if (done >= TOTAL) {
      stop();
      done = 6.15e9;
      emit('progress', { phase: 'done', file: '', done: TOTAL, total: TOTAL, filesDone: 12, filesTotal: 12, speed: 0, eta: 0 });
      emit('state', { state: 'ready', message: 'Игра обновлена. Можно играть!', build: 'demo-2025.06' });
      return;
    }
    emit('progress', {
      phase: 'download',
      file: ARCHIVES[Math.floor(done / 1e9) % ARCHIVES.length],
      done, total: TOTAL, filesDone: 3, filesTotal: 12, speed: SPEED, eta: (TOTAL - done) / SPEED,
    });
  };

  const methods = {
    GetInfo: () => structuredClone(demoInfo),
    GetNews: () => structuredClone(demoNews),
    Start: () => {
      if (running) throw new Error('обновление уже идёт');
      running = true;
      emit('state', { state: 'checking', message: 'Проверка обновлений…' });
      timeout = setTimeout(() => {
        emit('state', { state: 'download', message: 'Загрузка обновлений…' });
        interval = setInterval(tick, 250);
      }, 400);
    },
    Cancel: () => {
      if (!running) return;
      stop();
      emit('state', { state: 'cancelled', message: 'Загрузка приостановлена' });
    },
    CheckUpdates: () => json('pending', { files: 2, bytes: 734003200, launcher: false }),
    SaveSettings: (s) => {
      // As the core: a new folder or edition stops the run that checks the old one.
      const prev = demoInfo.settings;
      if (running && (s.gameDir !== prev.gameDir || s.edition !== prev.edition)) methods.Cancel();
      demoInfo.settings = structuredClone(s);
      return s;
    },
    SetSpeedLimit: () => undefined,
    Play: () => { toast('Демо: здесь запустится Ashfen-Rook.exe'); },
    ChooseGameDir: () => q.get('pick') || '',
    InstallDirFor: (dir) => dir,
    OpenGameDir: () => undefined,
    OpenURL: (url) => { toast('Откроется: ' + url); },
    Minimise: () => undefined,
    Close: () => undefined,
  };

  const api = { calls, emit, on: (event, h) => { (handlers[event] = handlers[event] || []).push(h); } };
  for (const [name, fn] of Object.entries(methods)) {
    api[name] = (...args) => {
      calls.push({ method: name, args: structuredClone(args) });
      return new Promise((resolve) => {
        if (failing.has(name)) throw new Error('демо: сбой ' + name);
        resolve(fn(...args));
      });
    };
  }
  return api;
}

bindControls();
embers();
init();
setInterval(backgroundCheck, 900000);

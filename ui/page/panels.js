/* ==== statistics, diagnostics, services ==== */
const Panels = (() => {
  const { inEnglish, $, fmtBytes, readJSON, isObject, txt, api, swapText, restoreText, showPanel,
      openFromSettings, panelOpen, el, icon } = Shared;
  const { diagText, T } = Lang;

  function emptyText(text) { return el('div', 'stats-empty', text); }

  function fmtDur(sec) {
    sec = Math.max(0, Math.floor(Number(sec) || 0));
    const h = Math.floor(sec / 3600), m = Math.floor(sec % 3600 / 60), s = sec % 60;
    // Russian puts a space between a figure and its unit ("46 с", "5 мин 46 с")
    const [uh, um, us] = inEnglish() ? ['h', 'm', 's'] : ['\u00a0ч', '\u00a0мин', '\u00a0с'];
    if (h > 0) return h + uh + ' ' + m + um;
    if (m > 0) return m + um + ' ' + s + us;
    return s + us;
  }
  /* Day, short month and time in the form of the page's language. */
  function fmtDate(stamp) {
    const d = new Date(stamp);
    if (typeof stamp !== 'string' || isNaN(d.getTime())) return txt(stamp);
    return d.toLocaleString(inEnglish() ? 'en-GB' : 'ru-RU', {day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit'});
  }

  /* ---- statistics */
  function statCol(label, iconName, value) {
    const col = el('div', 'stats-col');
    const head = el('div', 'stats-col-label');
    head.innerHTML = icon(iconName, 12);
    head.append(' ' + label);
    col.append(head, el('div', 'stats-col-value', value));
    return col;
  }
  function sessionRow(s) {
    const row = el('div', 'sess-item');
    const ico = el('div', 'sess-ico');
    ico.innerHTML = icon('shieldPlain', 16);
    const mid = el('div', 'sess-mid');
    mid.append(el('div', 'sess-date', fmtDate(s.startedAt)), el('div', 'sess-dur', fmtDur(s.duration)));
    const bytes = el('div', 'sess-bytes mono');
    const up = el('div'), down = el('div');
    up.innerHTML = icon('up', 11);
    up.append(' ' + fmtBytes(s.upBytes));
    down.innerHTML = icon('down', 11);
    down.append(' ' + fmtBytes(s.downBytes));
    bytes.append(up, down);
    row.append(ico, mid, bytes);
    return row;
  }
  async function loadStats() {
    showPanel('statsPanel');
    const box = $('statsContent');
    box.replaceChildren(emptyText(T('Загрузка…')));
    let j;
    try {
      j = await readJSON(await api('/api/stats'));
      if (!isObject(j)) throw new Error('not an object');
    } catch (e) {
      box.replaceChildren(emptyText(T('Ошибка загрузки')));
      return;
    }
    const card = el('div', 'stats-month-card');
    const cols = el('div', 'stats-cols');
    cols.append(statCol(T('Отправлено'), 'up', fmtBytes(j.monthUpBytes)),
                statCol(T('Получено'), 'down', fmtBytes(j.monthDownBytes)));
    // the client names the month in Russian ("Декабрь 2026")
    card.append(el('div', 'stats-month', txt(j.month).replace(/^\S+/, w => T(w))), cols);
    const parts = [card];
    const sessions = Array.isArray(j.sessions) ? j.sessions.filter(isObject) : [];
    if (!sessions.length) {
      parts.push(emptyText(T('Нет сессий. Подключитесь к VPN — данные появятся после отключения.')));
    } else {
      parts.push(el('div', 'set-section', T('Последние сессии')));
      for (const s of sessions.slice(0, 15)) parts.push(sessionRow(s));
    }
    box.replaceChildren(...parts);
  }
  $('statsBtn').addEventListener('click', loadStats);
  $('openStats').addEventListener('click', () => { openFromSettings('statsPanel'); loadStats(); });

  /* ---- diagnostics */
  const diagnostics = { timer: null, last: null };   // the next poll of a running run; the last reply shown
  const DIAG_MARK = {pending: '·', running: '', ok: '✓', warn: '⚠', fail: '✕'};
  const DIAG_INTRO = 'Проверка ещё не запускалась. Она проверит доступ в интернет, DNS, выход трафика через VPN, пинг выбранного сервера, скорость и утечку DNS — около минуты.';

  function renderDiag(j) {
    diagnostics.last = j;
    const checks = isObject(j) && Array.isArray(j.checks) ? j.checks.filter(isObject) : [];
    const list = $('diagList');
    if (!checks.length) {
      // before the first run: what a run does, and the way to start one
      const intro = el('div', 'diag-intro');
      const run = el('button', 'diag-intro-run', T('Запустить проверку'));
      run.type = 'button';
      run.addEventListener('click', () => $('diagRunBtn').click());
      intro.append(el('div', 'diag-intro-text', T(DIAG_INTRO)), run);
      list.replaceChildren(intro);
      return;
    }
    const rows = checks.map(c => {
      const st = txt(c.status);
      const known = Object.prototype.hasOwnProperty.call(DIAG_MARK, st);
      const row = el('div', 'diag-item');
      row.append(el('div', 'diag-indicator' + (known ? ' ' + st : ''), known ? DIAG_MARK[st] : '·'));
      const text = el('div', 'diag-text');
      text.append(el('div', 'diag-title', diagText(c.title)), el('div', 'diag-sub', diagText(c.sub)));
      if (txt(c.detail)) text.append(el('div', 'diag-detail', diagText(c.detail)));
      row.append(text);
      return row;
    });
    list.replaceChildren(...rows);
    const b = $('diagRunBtn');
    if (j.running === true) { b.disabled = true; swapText(b, T('Выполняется…')); }
    else { b.disabled = false; restoreText(b); }
  }
  async function pollDiag() {
    diagnostics.timer = null;
    try {
      const j = await readJSON(await api('/api/diagnostics'));
      renderDiag(j);
      // The chain lives only while the panel is open; reopening resumes it.
      if (isObject(j) && j.running === true && panelOpen('diagPanel')) {
        clearTimeout(diagnostics.timer);
        diagnostics.timer = setTimeout(pollDiag, 600);
      }
    } catch (e) { /* no timer left */ }
  }
  $('openDiag').addEventListener('click', () => { openFromSettings('diagPanel'); showPanel('diagPanel'); pollDiag(); });
  $('diagRunBtn').addEventListener('click', async () => {
    try { await api('/api/diagnostics', {method: 'POST'}); } catch (e) { /* the poll shows what there is */ }
    clearTimeout(diagnostics.timer);
    diagnostics.timer = null;
    pollDiag();
  });
  $('diagClose').addEventListener('click', () => { clearTimeout(diagnostics.timer); diagnostics.timer = null; });

  /* ---- services */
  function renderServices(list, via) {
    const card = el('div', 'set-card svc-card');
    for (const s of list) {
      if (!isObject(s)) continue;
      const ok = s.ok === true;
      const row = el('div', 'set-item svc-item');
      const mark = el('span', 'set-item-ico svc-mark' + (ok ? ' ok' : ''), ok ? '✓' : '✕');
      const text = el('div', 'set-item-text');
      const desc = ok ? T('Доступен') + ' · ' + (typeof s.ms === 'number' ? s.ms : 0) + ' ms' : T('Недоступен');
      text.append(el('div', 'set-item-title', txt(s.name)), el('div', 'set-item-desc', desc));
      row.append(mark, text);
      card.append(row);
    }
    // which way the services were asked, so a service that is down is not taken for the VPN's fault
    const path = via === 'vpn' ? 'Проверено через VPN' : via === 'direct' ? 'Проверено напрямую, без VPN' : '';
    const parts = path ? [el('div', 'svc-path' + (via === 'vpn' ? ' vpn' : ''), T(path)), card] : [card];
    $('servicesList').replaceChildren(...parts);
  }
  async function loadServices() {
    const b = $('servicesRunBtn');
    $('servicesList').replaceChildren(emptyText(T('Проверяем…')));
    b.disabled = true;
    swapText(b, T('Проверяем…'));
    try {
      const j = await readJSON(await api('/api/services-check'));
      renderServices(isObject(j) && Array.isArray(j.services) ? j.services : [], isObject(j) ? txt(j.via) : '');
    } catch (e) {
      $('servicesList').replaceChildren(emptyText(T('Ошибка загрузки')));
    }
    b.disabled = false;
    restoreText(b);
  }
  $('openServices').addEventListener('click', () => { openFromSettings('servicesPanel'); showPanel('servicesPanel'); loadServices(); });
  $('servicesRunBtn').addEventListener('click', loadServices);


  /* The diagnostics shown, in the language chosen. */
  store.subscribe(['lang'], () => { if (panelOpen('diagPanel') && diagnostics.last) renderDiag(diagnostics.last); });

  return { renderDiag, fmtDur };
})();

/* ==== connection behaviour (state, power button, poll, IP card, traffic, log, Telegram) ==== */
const Home = (() => {
  const { $, flagUrl, setFlagImg, flagImg, locLabel, fmtBps, fmtBytes, toast, readJSON, isObject,
      access, api, showFlex, hideEl, el, icon, closeTopLayer } = Shared;
  const { clientName, T } = Lang;

  const connection = {
    state: 'disconnected',   // the page state
    connectT0: 0,            // time of the last connect click; 0 when none is pending
    disconnecting: false,    // a disconnect the user started is pending
    prevPollStatus: '',      // status word of the previous poll reply
    connectTime: 0,          // when the page state last became connected
    clockTimer: null,        // the connection timer's 1000 ms repeat
    disconnectT0: 0,         // time of the user's last disconnect or cancel click
    failedPolls: 0,          // status polls in a row that got no usable answer
    blocked: false,          // the kill switch holds the internet blocked (the last status reply says so)
    lastClickT: 0,           // time of the last power-button or Retry click that was acted on
    tunnel: '',              // the status reply's check of the tunnel: "checking", "ok", "down", or none
    switchingUntil: 0,       // a change of server, protocol or profile is reconnecting until then
    switchConnectAsked: false,   // ... and its connect has been asked for
  };
  const SWITCH_LIMIT_MS = 45000;
  function beginSwitch() {
    connection.switchingUntil = Date.now() + SWITCH_LIMIT_MS;
    connection.switchConnectAsked = false;
    connection.disconnecting = false;
    connection.connectT0 = Date.now();
    applyState('connecting', true);
    $('statusSub').textContent = T('Переподключаемся…');
  }
  const switching = () => connection.switchingUntil > Date.now();
  /* Connected, and the client's check found that no server answers through the tunnel: the
     connection is up but does not work. "checking" and "ok" look like an ordinary connection. */
  const tunnelDown = () => connection.state === 'connected' && connection.tunnel === 'down';
  function paintTunnel() {
    const down = tunnelDown();
    $('tunnelCard').style.display = down ? 'block' : 'none';
    $('screen').classList.toggle('tunnel-down', down);
    if (connection.state === 'connected') {
      $('statusLabel').textContent = T(down ? 'Нет связи через VPN' : 'Подключено');
      $('statusSub').textContent = T(down ? 'VPN подключён, но серверы не отвечают' : 'Соединение защищено');
    }
  }
  function clickSettled() {
    const now = Date.now();
    if (now - connection.lastClickT < CLICK_SETTLE_MS) return false;
    connection.lastClickT = now;
    return true;
  }
  const ipCard = {
    refreshing: false,   // a refresh of the IP card started by the user is running
    shown: null,        // the reply the card shows
  };
  const logPanel = { text: '' };          // the log text last loaded into the log panel

  const CONNECT_CLICK_GRACE_MS = 35000;
  const CONNECT_TIMEOUT_MS = 42000;
  const ERR_SHOWN_CHARS = 180;
  // After this many status polls in a row without an answer the page says the client is gone.
  const POLLS_BEFORE_GONE = 3;
  // How long after a disconnect (or cancel) click a poll's "connecting" is still its echo.
  const CANCEL_ECHO_MS = 10000;
  // One intent per click: a second click on the power button (or a Retry) this soon after the
  // first is the rest of a double-click, not a wish to cancel or reconnect.
  const CLICK_SETTLE_MS = 500;

  const STATE_LOOK = {
    disconnected: { cls: '', label: 'Отключён', sub: 'Нажмите для подключения', glow: 0 },
    connecting: { cls: 'connecting', label: 'Подключение…', sub: 'Устанавливаем соединение…', glow: 0 },
    connected: { cls: 'connected', label: 'Подключено', sub: 'Соединение защищено', glow: 1 },
    error: { cls: '', label: 'Ошибка', sub: 'Не удалось подключиться', glow: 0 },
    // the page's own word: the client does not answer. A client started anew has a token of its
    // own that this window does not hold, so it is its own window that the user opens then.
    gone: { cls: 'gone', label: 'VELMO не запущен', sub: 'Запустите VELMO и откройте его окно из трея.', glow: 0 },
    // the page's own word: a client answers but refuses this window's token (it was started anew)
    refused: { cls: 'gone', label: 'VELMO перезапущен', sub: 'Откройте окно VELMO из трея.', glow: 0 },
  };
  function stateLook(word) {
    return Object.prototype.hasOwnProperty.call(STATE_LOOK, word) ? STATE_LOOK[word] : STATE_LOOK.disconnected;
  }
  const wait = ms => new Promise(r => setTimeout(r, ms));

  /* The captions of the current page state and the Telegram button (also after a language switch). */
  function paintStateCaptions() {
    const look = stateLook(connection.state);
    $('statusLabel').textContent = T(heldBlocked() ? 'Интернет заблокирован' : look.label);
    $('statusSub').textContent = T(look.sub);
    paintTgButton();
  }
  /* After the engine stopped with the kill switch on, the proxy still points at it: nothing gets
     out until a connection is ready again or the user disconnects. */
  const heldBlocked = () => connection.blocked && connection.state === 'error';
  function paintBlocked() {
    $('blockCard').style.display = heldBlocked() ? 'block' : 'none';
    $('screen').classList.toggle('blocked', heldBlocked());
  }
  /* The home screen fits its window: when the state shows more than the window holds, the compact
     look takes over; when even that is too tall, the screen scrolls so that the state's main action
     (the power button, or blocked, "Отключить VPN") is wholly in view. Measured afresh after every
     change of size of the screen or of its parts, one frame later. */
  const homeFit = { frame: 0 };
  function mainAction() { return heldBlocked() ? $('blockDisconnect') : $('powerWrap'); }
  function fitHome() {
    homeFit.frame = 0;
    const sc = $('screen');
    const was = sc.classList.contains('tight');
    sc.classList.remove('tight');
    const over = sc.scrollHeight > sc.clientHeight + 1;
    sc.classList.toggle('tight', over);
    if (!over && !was) return;
    const box = sc.getBoundingClientRect();
    for (const target of [$('powerWrap'), mainAction()]) {
      const r = target.getBoundingClientRect();
      if (r.top < box.top) sc.scrollTop -= box.top - r.top + 4;
      else if (r.bottom > box.bottom) sc.scrollTop += r.bottom - box.bottom + 4;
    }
  }
  function scheduleFit() { if (!homeFit.frame) homeFit.frame = requestAnimationFrame(fitHome); }
  function watchHomeFit() {
    const ro = new ResizeObserver(scheduleFit);
    for (const e of [$('screen'), document.querySelector('.status-below'), $('ipCard'), $('updateBanner'), $('errorCard'), $('blockCard')]) {
      if (e) ro.observe(e);
    }
    $('errorCard').addEventListener('toggle', scheduleFit, true);   // details opened or closed
  }
  function paintTgButton() {
    const on = connection.state === 'connected';
    $('tgBtnIcon').innerHTML = icon(on ? 'shield' : 'plane');
    $('tgBtnLabel').textContent = T(on ? 'Telegram защищён VPN' : 'Telegram прокси');
  }
  function paintStateLook() {
    const look = stateLook(connection.state);
    for (const id of ['screen', 'powerWrap']) {
      const e = $(id);
      e.classList.remove('connecting', 'connected', 'gone');
      if (look.cls) e.classList.add(look.cls);
    }
    $('bgGlow').style.opacity = String(look.glow);
    paintStateCaptions();
    paintBlocked();
    paintTunnel();
  }

  function pad2(n) { return n < 10 ? '0' + n : String(n); }
  function writeClock() {
    const secs = Math.max(0, Math.floor((Date.now() - connection.connectTime) / 1000));
    $('timer').textContent = pad2(Math.floor(secs / 3600)) + ':' + pad2(Math.floor(secs / 60) % 60) + ':' + pad2(secs % 60);
  }

  /* The timer counts from the connect the client knows about (a reload or a window opened later
     does not start it at zero); without that the page's own moment of seeing it connected. */
  function followConnectTime(s) {
    if (connection.state !== 'connected') return;
    const at = Number(s.connectedAt);
    if (!Number.isFinite(at) || at <= 0) return;
    const t = Math.min(at, Date.now());
    if (t === connection.connectTime) return;
    connection.connectTime = t;
    writeClock();
  }
  function applyState(word, forced) {
    word = typeof word === 'string' ? word : String(word == null ? '' : word);
    if (!forced) {
      if (switching()) {
        if (word === 'disconnected' || word === 'connecting') return;   // the switch is under way
        if (word === 'connected' && !connection.switchConnectAsked) return;   // the old connection, going
      }
      connection.switchingUntil = 0;
      if (connection.state === 'connecting' && word === 'disconnected') return;  // a starting connect may still read as disconnected
      if (connection.disconnecting && word === 'connected') return;            // echo of the state before the disconnect click
      if (connection.disconnecting && word === 'connecting' &&
          Date.now() - connection.disconnectT0 < CANCEL_ECHO_MS) return;        // echo of a connect the user cancelled
      if (connection.disconnecting && word === 'error' && connection.blocked &&
          Date.now() - connection.disconnectT0 < CANCEL_ECHO_MS) return;        // echo of the block the user ended
      if (word !== 'connected') connection.disconnecting = false;
      if (word === 'error') connection.connectT0 = 0;   // the user's connect is over; what follows is the client's
      if (word === connection.state) return;
    }
    const wasConn = connection.state === 'connected';
    connection.state = word;
    const isConn = connection.state === 'connected';
    paintStateLook();
    $('trafficStats').style.display = isConn ? 'block' : 'none';
    $('errorCard').style.display = 'none';
    if (wasConn !== isConn) {
      api('/api/ip', { method: 'POST' }).catch(() => {});
      setTimeout(loadIP, 400);
      setTimeout(loadIP, 2000);
    }
    if (isConn) {
      if (!wasConn) {
        connection.connectT0 = 0;
        connection.connectTime = Date.now();
        clearInterval(connection.clockTimer);
        connection.clockTimer = setInterval(writeClock, 1000);
      }
    } else {
      clearInterval(connection.clockTimer);
      connection.clockTimer = null;
      $('timer').textContent = '00:00:00';
    }
    // the views that follow the page state see it painted
    store.set({page: word, error: ''});
  }

  /* The power button: connect; disconnect when connected; while connecting (the user's own connect
     or a reconnect by the client) it cancels. Nothing while the client is gone. */
  async function toggle() {
    if (clientAway() || !clickSettled()) return;
    await requestConnection(connection.state === 'connected' || connection.state === 'connecting');
  }
  /* Asks the client to disconnect (true) or to connect (false); the screen changes at once. */
  async function requestConnection(disconnect) {
    connection.switchingUntil = 0;
    if (disconnect) {
      connection.disconnecting = true;
      connection.disconnectT0 = Date.now();
      connection.connectT0 = 0;
      applyState('disconnected', true);
    } else {
      connection.connectT0 = Date.now();
      connection.disconnecting = false;
      applyState('connecting', true);
    }
    let ok = false;
    try {
      const r = await api(disconnect ? '/api/disconnect' : '/api/connect', { method: 'POST' });
      ok = r.ok || r.status === 409;  // 409: already connected or connecting; the poll tells the rest
    } catch { ok = false; }
    if (!ok) {
      connection.disconnecting = false;
      applyState('error', false);
    }
  }

  /* Failures the connection reports, by their text: one short sentence for a person saying what
     broke, one saying what to do, and whether the engine's log tells more (otherwise the text itself
     is the whole story). The first matching rule wins, so the narrower rules come first: a sign-in
     or settings request that could not reach the service is a connection problem, not a sign-in
     one, and an engine that cannot be found is not a file that could not be written. */
  const NEXT_RETRY_NET = 'Проверьте интернет и нажмите «Повторить».';
  const NEXT_RETRY_LATER = 'Нажмите «Повторить» через минуту; если не выйдет — напишите в поддержку.';
  const NEXT_OTHER_ROUTE = 'Выберите другой протокол или сервер и нажмите «Повторить».';
  const NEXT_RETRY = 'Нажмите «Повторить»; если не выйдет — перезапустите VELMO.';
  const ERROR_KINDS = [
    { re: /^конфиг: .*(couldn't connect|could not connect|couldn't resolve|could not resolve|resolve|timed? ?out|timeout|network|unreachable|refused|reset|SSL|TLS|certificate|connect)/i,
      say: 'Нет связи с сервером VELMO.', next: NEXT_RETRY_NET, engine: false },
    { re: /^конфиг: .*\b[45]\d\d\s*$/, say: 'Сервер VELMO ответил ошибкой.', next: NEXT_RETRY_LATER, engine: false },
    { re: /^конфиг: /, say: 'Сервер VELMO не выдал настройки подключения.', next: NEXT_RETRY_LATER, engine: false },
    { re: /^устаревший конфиг/, say: 'Настройки устарели.', next: 'Перезапустите VELMO.', engine: false },
    { re: /carries no engine|sing-box not found/, say: 'VPN-движок не найден.', next: 'Переустановите VELMO.', engine: false },
    { re: /^(cannot create app dir|write config|write sing-box): /, say: 'Не удалось записать файлы VELMO.',
      next: 'Освободите место на диске и нажмите «Повторить».', engine: false },
    { re: /^start failed: /, say: 'Не удалось запустить VPN-движок.', next: NEXT_RETRY, engine: false },
    { re: /^порт \S+ занят/, say: 'Порт VPN занят другой программой.', next: 'Закройте её и нажмите «Повторить».', engine: false },
    { re: /^Соединение потеряно\./, say: 'Соединение оборвалось, и переподключиться не удалось.', next: NEXT_RETRY_NET, engine: false },
    { re: /^sing-box остановился/, say: 'VPN-движок неожиданно остановился.', next: NEXT_RETRY, engine: true },
    { re: /^(sing-box exited|sing-box завершился)/, say: 'VPN-движок не принял настройки подключения.', next: NEXT_OTHER_ROUTE, engine: true },
    { re: /^(порт 2080 не открылся|таймаут 40с)/, say: 'VPN-движок не ответил вовремя.', next: NEXT_RETRY, engine: true },
  ];
  function errorKind(err) { return ERROR_KINDS.find(k => k.re.test(err)) || null; }
  /* Whether the engine's log is the place to read about this failure: the engine's own failures,
     and texts of no known kind. */
  function errorFromEngine(err) { const k = errorKind(err); return !k || k.engine; }
  function cutError(err) { return Array.from(err).slice(0, ERR_SHOWN_CHARS).join(''); }

  /* The home card's Retry: the power button's connect, without opening the log. */
  function retryButton() {
    const b = el('button', 'err-retry', T('Повторить'));
    b.type = 'button';
    b.addEventListener('click', e => { e.stopPropagation(); retryConnect(); });
    return b;
  }
  function retryConnect() {
    if (clientAway() || connection.state === 'connecting' || connection.state === 'connected' || !clickSettled()) return;
    requestConnection(false);
  }
  function showErrorText(err, raw) {
    const card = $('errorCard');
    const kind = raw ? null : errorKind(err);
    if (!kind) {
      const line = el('div', 'err-text', cutError(err) + T(' (нажмите для лога)'));
      card.replaceChildren(line, ...(raw ? [] : [retryButton()]));
    } else {
      const details = document.createElement('details');
      const summary = el('summary', 'err-more', T('Подробнее'));
      summary.addEventListener('click', e => e.stopPropagation());   // opens the details, not the log
      const rawText = el('div', 'err-raw', err);
      details.append(summary, rawText);
      card.replaceChildren(el('div', 'err-lead', T(kind.say)), el('div', 'err-next', T(kind.next)), retryButton(), details);
    }
    card.title = err;
    card.style.display = 'block';
  }

  /* The client stopped answering, or answers again. */
  function clientGone(word) {
    connection.disconnecting = false;
    connection.connectT0 = 0;
    applyState(word, true);
  }
  const clientAway = () => connection.state === 'gone' || connection.state === 'refused';
  function clientBack(word) {
    applyState(word, true);
    for (const fn of clientBackHooks) { try { fn(); } catch (e) { console.error(e); } }
  }
  const clientBackHooks = [];   // what reloads when the client answers again

  async function poll() {
    let s = null;
    let refused = false;
    try {
      const r = await api('/api/status', { cache: 'no-store' });
      refused = r.status === 403;
      s = await readJSON(r);
      if (!isObject(s)) throw new Error('not a status');
    } catch {
      s = null;
      connection.failedPolls++;
      const word = refused ? 'refused' : 'gone';
      if (connection.failedPolls >= POLLS_BEFORE_GONE && connection.state !== word) clientGone(word);
    }
    if (s) try {
      connection.failedPolls = 0;
      store.set({status: s});
      const st = typeof s.status === 'string' ? s.status : '';
      const wasBlocked = heldBlocked();
      connection.blocked = s.blocked === true;
      if (clientAway()) clientBack(st);
      else applyState(st, false);
      followConnectTime(s);
      const tunnelWas = connection.tunnel;
      connection.tunnel = typeof s.tunnel === 'string' ? s.tunnel : '';
      if (tunnelWas !== connection.tunnel) paintTunnel();
      if (wasBlocked !== heldBlocked()) paintStateCaptions();
      paintBlocked();
      if (s.maskName !== undefined) store.set({mask: maskOf(s)});
      if (s.protocol !== undefined) store.set({proto: s.protocol});
      // A reconnect by the client counts its attempts; a connect the user asked for is an ordinary one.
      if (st === 'connecting' && Number(s.reconnectAttempt) > 0 && !connection.connectT0) {
        $('statusSub').textContent = T('Переподключение… попытка ') + String(s.reconnectAttempt);
      }
      if (st === 'error') {
        const err = typeof s.err === 'string' ? s.err : (s.err == null ? '' : String(s.err));
        if (err) {
          $('statusSub').textContent = '';
          showErrorText(err);
        }
        store.set({error: err});
        // the log opens only when asked for (the card, or its details); the card says what to do
      }
      if (connection.state === 'connecting' && connection.connectT0 && Date.now() - connection.connectT0 > CONNECT_TIMEOUT_MS) {
        applyState('error', true);
        $('statusSub').textContent = T('Таймаут');
      }
      if (st !== connection.prevPollStatus && (st === 'connected' || st === 'disconnected')) loadIP();
      connection.prevPollStatus = st;
    } catch { /* the screen keeps its last values */ }
    setTimeout(poll, connection.state === 'connecting' ? 400 : 1200);
  }

  /* The profile a status reply names. */
  function maskOf(s) {
    const cc = typeof s.maskCountryCode === 'string' ? s.maskCountryCode : '';
    const name = s.maskName ? String(s.maskName) : 'Авто';
    const id = typeof s.maskId === 'string' && s.maskId ? s.maskId : (name === 'Авто' ? 'auto' : '');
    return {id, name, cc};
  }
  /* The profile pill: the client's name for the profile, in the page's language. */
  function paintMaskPill({mask}) {
    if (!mask) return;
    $('maskLabel').textContent = mask.id === 'auto' || mask.name === 'Авто' ? T('Авто') : clientName('mask', mask.id, mask.name);
    setFlagImg($('maskFlagImg'), mask.cc);
    $('maskLabelStar').style.display = mask.cc ? 'none' : 'inline';
  }
  store.subscribe(['mask', 'lang'], paintMaskPill);

  /* ---- IP card */
  function setIpSpin(on) {
    const b = $('ipRefresh');
    b.classList.toggle('spinning', on);
    b.disabled = on;
  }
  function ipPieceText(rec) {
    const place = locLabel(rec);
    return String(rec.ip == null ? '' : rec.ip) + (place ? ' · ' + place : '');
  }
  function ipPiece(rec, cls) {
    // one piece of the change line: flag and text, the text cut with an ellipsis when narrow
    const piece = el('span', 'ipt-piece ' + cls);
    const code = typeof rec.countryCode === 'string' ? rec.countryCode : '';
    if (flagUrl(code)) piece.append(flagImg(code));
    piece.append(el('span', 'ipt-text', ipPieceText(rec)));
    return piece;
  }
  function renderIP(d) {
    if (!d || typeof d !== 'object') d = {};
    ipCard.shown = d;
    const vpn = connection.state === 'connected';
    $('ipCard').classList.toggle('vpn', vpn);
    $('ipLabel').textContent = T(vpn ? 'IP через VPN' : 'Ваш IP');
    if (!ipCard.refreshing) setIpSpin(!!d.loading);
    const main = $('ipMain');
    const trans = $('ipTransition');
    const c = d.current && typeof d.current === 'object' ? d.current : null;
    if (!c) {
      main.replaceChildren(el('span', 'ip-wait', T(d.loading ? 'Определяется…' : 'Не удалось определить')));
      $('ipIsp').textContent = '';
      hideChangeLine(trans);
      return;
    }
    const code = typeof c.countryCode === 'string' ? c.countryCode : '';
    const parts = [];
    if (flagUrl(code)) parts.push(flagImg(code));
    parts.push(el('span', 'ip-addr', c.ip == null ? '' : String(c.ip)));
    const place = locLabel(c);
    if (place) parts.push(el('span', 'ip-loc', place));
    main.replaceChildren(...parts);
    main.title = (c.ip == null ? '' : String(c.ip)) + (place ? ' · ' + place : '');
    $('ipIsp').textContent = c.isp ? String(c.isp) : '';
    const p = d.previous && typeof d.previous === 'object' ? d.previous : null;
    if (p && p.ip && p.ip !== c.ip) {
      trans.replaceChildren(ipPiece(p, 'ipt-old'), el('span', 'ipt-arrow', '→'), ipPiece(c, 'ipt-new'));
      trans.title = ipPieceText(p) + ' → ' + ipPieceText(c);
      trans.style.visibility = 'visible';
    } else {
      hideChangeLine(trans);
    }
  }
  /* The change line keeps its place when it has nothing to say (see the style sheet). */
  function hideChangeLine(trans) {
    trans.replaceChildren(el('span', 'ipt-text', '\u00a0'));
    trans.removeAttribute('title');
    trans.style.visibility = '';
  }
  async function loadIP() {
    try {
      const r = await api('/api/ip', { cache: 'no-store' });
      renderIP(await readJSON(r));
    } catch { /* keep the card as it is */ }
  }
  function startIpLoop() {
    loadIP();
    setInterval(loadIP, 15000);
  }
  async function refreshIP() {
    if (ipCard.refreshing) return;
    ipCard.refreshing = true;
    setIpSpin(true);
    try { await api('/api/ip', { method: 'POST' }); } catch { /* the reads below still show what there is */ }
    try {
      for (let i = 0; i < 10; i++) {
        await wait(600);
        const d = await readJSON(await api('/api/ip', { cache: 'no-store' }));
        renderIP(d);
        if (!d || !d.loading) break;
      }
    } catch { /* give up quietly */ }
    ipCard.refreshing = false;
    setIpSpin(false);
  }

  /* ---- traffic block */
  async function pollTraffic() {
    if (connection.state === 'connected') {
      try {
        const d = await readJSON(await api('/api/traffic', { cache: 'no-store' }));
        if (d && typeof d === 'object') {
          $('trafUp').textContent = fmtBps(d.uplinkBps);
          $('trafDown').textContent = fmtBps(d.downlinkBps);
          $('trafUpTotal').textContent = fmtBytes(d.uplinkTotal);
          $('trafDownTotal').textContent = fmtBytes(d.downlinkTotal);
        }
      } catch { /* keep the last figures */ }
    }
    setTimeout(pollTraffic, 1000);
  }

  /* ---- log panel */
  function showLog() {
    showFlex('logPanel');
    loadLog();
  }
  /* The failure shown, when the page is in the error state with a text from the connection. */
  function currentError() {
    return connection.state === 'error' && typeof store.state.error === 'string' ? store.state.error : '';
  }
  /* Captions the home screen writes itself, in the language chosen. */
  store.subscribe(['lang'], () => {
    paintStateCaptions();   // the timer runs on
    paintTunnel();
    if (currentError()) {
      $('statusSub').textContent = '';
      showErrorText(currentError());
    }
    if (ipCard.shown) renderIP(ipCard.shown);
  });
  function hideLog() { hideEl('logPanel'); }
  async function loadLog() {
    const box = $('logContent');
    // A failure before the engine ran (service, sign-in, configuration, files) is told by its own
    // text; the engine's log would only show an earlier run.
    const err = currentError();
    if (err && !errorFromEngine(err)) {
      logPanel.text = err;
      box.textContent = err;
      box.scrollTop = 0;
      return;
    }
    try {
      const r = await api('/api/log', { cache: 'no-store' });
      logPanel.text = await r.text();
      box.textContent = logPanel.text || T('(пусто)');
      box.scrollTop = box.scrollHeight;
    } catch (e) {
      box.textContent = String((e && e.message) || e);
    }
  }
  async function copyLog() {
    try {
      await navigator.clipboard.writeText(logPanel.text);
    } catch {
      const ta = document.createElement('textarea');
      ta.value = logPanel.text;
      document.body.append(ta);
      ta.select();
      try { document.execCommand('copy'); } catch { /* nothing more to try */ }
      ta.remove();
    }
  }

  /* ---- Telegram button: only web and tg: links are opened */
  function safeExternalLink(link) {
    try {
      const u = new URL(link);
      return ['https:', 'http:', 'tg:'].includes(u.protocol) ? u.href : '';
    } catch { return ''; }
  }
  async function openTelegramProxy() {
    let d;
    try {
      const r = await api('/api/mtproto', { cache: 'no-store' });
      d = await readJSON(r);
    } catch {
      toast(T('Telegram прокси недоступен'), 4000);
      return;
    }
    const link = d && typeof d.link === 'string' ? safeExternalLink(d.link) : '';
    if (link) window.open(link, '_blank', 'noopener');
    else toast(T('Telegram прокси недоступен'), 4000);
  }

  /* ---- window-close signal */
  function registerWinClose() {
    window.addEventListener('pagehide', () => {
      // a beacon carries no headers: the token goes in the address (this route alone takes it so)
      const url = access.token ? '/api/win-close?token=' + encodeURIComponent(access.token) : '/api/win-close';
      try { navigator.sendBeacon(url); } catch { /* the window goes anyway */ }
    });
  }

  $('powerWrap').addEventListener('click', toggle);
  $('tunnelProto').addEventListener('click', () => $('protoChip').click());
  $('tunnelServer').addEventListener('click', () => $('serverPill').click());
  $('tunnelDiag').addEventListener('click', () => $('openDiag').click());
  /* Escape closes what is open on top; with nothing open it cancels a connect under way. */
  document.addEventListener('keydown', e => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    if (closeTopLayer()) { e.preventDefault(); return; }
    if (connection.state === 'connecting') { e.preventDefault(); toggle(); }
  });
  $('errorCard').addEventListener('click', showLog);
  $('blockDisconnect').addEventListener('click', () => { if (!clientAway()) requestConnection(true); });
  $('ipRefresh').addEventListener('click', refreshIP);
  $('tgProxyBtn').addEventListener('click', openTelegramProxy);
  $('logCopy').addEventListener('click', copyLog);
  $('logRetry').addEventListener('click', () => { toggle(); hideLog(); });
  $('logClose').addEventListener('click', hideLog);

  /* ==== background animation ==== */
  const CFG = { count: 55, maxSpeed: 0.4, maxR: 1.2, linkDist: 110, dotAlpha: 0.18, linkAlpha: 0.06, hoverAlpha: 0.35 };
  const anim = { ctx: null, w: 0, h: 0, particles: null, pointer: null };

  function sizeCanvas() {
    const c = $('canvas');
    const dpr = window.devicePixelRatio || 1;
    anim.w = window.innerWidth;
    anim.h = window.innerHeight;
    c.width = Math.round(anim.w * dpr);
    c.height = Math.round(anim.h * dpr);
    anim.ctx = c.getContext('2d');
    anim.ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    if (!anim.particles) {
      anim.particles = [];
      for (let i = 0; i < CFG.count; i++) {
        anim.particles.push({
          x: Math.random() * anim.w, y: Math.random() * anim.h,
          vx: Math.random() * 0.4 - 0.2, vy: Math.random() * 0.4 - 0.2,
          r: 0.3 + Math.random() * (CFG.maxR - 0.3),
        });
      }
    }
  }
  function moveParticle(p) {
    const { w, h, pointer } = anim;
    p.x += p.vx;
    p.y += p.vy;
    if (p.x < 0) { p.x = 0; p.vx = -p.vx; } else if (p.x > w) { p.x = w; p.vx = -p.vx; }
    if (p.y < 0) { p.y = 0; p.vy = -p.vy; } else if (p.y > h) { p.y = h; p.vy = -p.vy; }
    if (pointer) {
      const dx = pointer.x - p.x, dy = pointer.y - p.y;
      if (dx * dx + dy * dy < 10000) { p.vx += dx * 0.0012; p.vy += dy * 0.0012; }
    }
    const sp = Math.hypot(p.vx, p.vy);
    if (sp > CFG.maxSpeed) { p.vx *= CFG.maxSpeed / sp; p.vy *= CFG.maxSpeed / sp; }
  }
  /* The power button's circle in window coordinates; the background draws nothing inside it, so
     neither the lines nor the pointer's glow cross the icon. */
  function powerHole() {
    const b = $('powerWrap');
    if (!b || !b.getClientRects().length || $('screen').inert) return null;
    const r = b.getBoundingClientRect();
    return { x: (r.left + r.right) / 2, y: (r.top + r.bottom) / 2, r: r.width / 2 + 2 };
  }
  function drawFrame() {
    const { ctx, w, h, particles: ps, pointer } = anim;
    const L = CFG.linkDist, L2 = L * L;
    ctx.restore();
    ctx.save();
    ctx.clearRect(0, 0, w, h);
    const hole = powerHole();
    if (hole) {
      ctx.beginPath();
      ctx.rect(0, 0, w, h);
      ctx.arc(hole.x, hole.y, hole.r, 0, Math.PI * 2, true);
      ctx.clip('evenodd');
    }
    const base = connection.state === 'connected' ? CFG.linkAlpha * 2.5 : CFG.linkAlpha;
    ctx.strokeStyle = '#fff';
    ctx.lineWidth = 0.5;
    const n = ps.length;
    for (let i = 0; i < n; i++) {
      const a = ps[i];
      moveParticle(a);
      for (let j = i + 1; j < n; j++) {
        const b = ps[j];
        const dx = a.x - b.x, dy = a.y - b.y;
        const d2 = dx * dx + dy * dy;
        if (d2 >= L2) continue;
        let alpha = (1 - Math.sqrt(d2) / L) * base;
        if (pointer) {
          const ta = Math.hypot(a.x - pointer.x, a.y - pointer.y);
          const tb = Math.hypot(b.x - pointer.x, b.y - pointer.y);
          const td = ta < tb ? ta : tb;
          if (td < L) alpha = Math.max(alpha, (1 - td / L) * CFG.hoverAlpha);
        }
        ctx.globalAlpha = alpha;
        ctx.beginPath();
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(b.x, b.y);
        ctx.stroke();
      }
    }
    ctx.fillStyle = '#fff';
    for (const p of ps) {
      let alpha = CFG.dotAlpha;
      if (pointer) {
        const d = Math.hypot(p.x - pointer.x, p.y - pointer.y);
        if (d < L) alpha += (1 - d / L) * 0.17;
      }
      ctx.globalAlpha = alpha;
      ctx.beginPath();
      ctx.arc(p.x, p.y, p.r, 0, Math.PI * 2);
      ctx.fill();
    }
    ctx.globalAlpha = 1;
  }
  function animationFrame() {
    drawFrame();
    requestAnimationFrame(animationFrame);
  }
  function startAnimation() {
    sizeCanvas();
    window.addEventListener('resize', sizeCanvas);
    document.addEventListener('pointermove', e => { anim.pointer = { x: e.clientX, y: e.clientY }; }, { passive: true });
    document.addEventListener('mouseout', e => { if (!e.relatedTarget) anim.pointer = null; });
    document.documentElement.addEventListener('pointerleave', () => { anim.pointer = null; });
    requestAnimationFrame(animationFrame);
  }

  return { connection, beginSwitch, switching, watchHomeFit, showErrorText, clientAway, clientBackHooks,
      poll, startIpLoop, pollTraffic, registerWinClose, startAnimation, applyState, ipCard, renderIP,
      loadIP, showLog, hideLog, loadLog, anim, CFG };
})();

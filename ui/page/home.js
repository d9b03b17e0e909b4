/* ==== connection behaviour (state, power button, poll, error card, Telegram) ==== */
const Home = (() => {
  const { $, setFlagImg, toast, readJSON, isObject, txt, access, api, el, icon, closeTopLayer } = Shared;
  const { clientName, T } = Lang;
  const { loadIP } = IpCard;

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
    store.set({page: word, error: '', errorKind: ''});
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

  /* Failures the connection reports, by the kind the client gives them ("errorKind" beside the
     text): one short sentence for a person saying what broke, one saying what to do, and whether
     the engine's log tells more (otherwise the text itself is the whole story). The sentences are
     the page's own, in Russian; the language table has them in English. */
  const NEXT_RETRY_NET = 'Проверьте интернет и нажмите «Повторить».';
  const NEXT_RETRY_LATER = 'Нажмите «Повторить» через минуту; если не выйдет — напишите в поддержку.';
  const NEXT_OTHER_ROUTE = 'Выберите другой протокол или сервер и нажмите «Повторить».';
  const NEXT_RETRY = 'Нажмите «Повторить»; если не выйдет — перезапустите VELMO.';
  const ERROR_KINDS = {
    'service-unreachable': { say: 'Нет связи с сервером VELMO.', next: NEXT_RETRY_NET, engine: false },
    'service-error': { say: 'Сервер VELMO ответил ошибкой.', next: NEXT_RETRY_LATER, engine: false },
    'service-no-config': { say: 'Сервер VELMO не выдал настройки подключения.', next: NEXT_RETRY_LATER, engine: false },
    'params-refused': { say: 'Сервер VELMO выдал неверные настройки подключения.',
      next: 'Выберите другой сервер или протокол и нажмите «Повторить»; если не выйдет — напишите в поддержку.', engine: false },
    'config-stale': { say: 'Настройки устарели.', next: 'Перезапустите VELMO.', engine: false },
    'engine-missing': { say: 'VPN-движок не найден.', next: 'Переустановите VELMO.', engine: false },
    'write-failed': { say: 'Не удалось записать файлы VELMO.', next: 'Освободите место на диске и нажмите «Повторить».', engine: false },
    'engine-start-failed': { say: 'Не удалось запустить VPN-движок.', next: NEXT_RETRY, engine: false },
    'port-busy': { say: 'Порт VPN занят другой программой.', next: 'Закройте её и нажмите «Повторить».', engine: false },
    'engine-refused': { say: 'VPN-движок не принял настройки подключения.', next: NEXT_OTHER_ROUTE, engine: true },
    'engine-timeout': { say: 'VPN-движок не ответил вовремя.', next: NEXT_RETRY, engine: true },
    'proxy-unset': { say: 'Не удалось настроить системный прокси.',
      next: 'Нажмите «Повторить»; если не выйдет — перезапустите сеанс рабочего стола.', engine: false },
    'engine-stopped': { say: 'VPN-движок неожиданно остановился.', next: NEXT_RETRY, engine: true },
    'dropped': { say: 'Соединение оборвалось, и переподключиться не удалось.', next: NEXT_RETRY_NET, engine: false },
  };
  function errorKind(kind) { return Object.prototype.hasOwnProperty.call(ERROR_KINDS, kind) ? ERROR_KINDS[kind] : null; }
  /* Whether the engine's log is the place to read about this failure: the engine's own failures,
     and failures of no known kind. */
  function errorFromEngine(kind) { const k = errorKind(kind); return !k || k.engine; }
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
  /* The error card for a failure text and its kind; a kind the page does not know shows the text
     itself, pointing to the log. raw: a fault of the page's own (no kind, no Retry). */
  function showErrorText(err, kindWord, raw) {
    const card = $('errorCard');
    const kind = raw ? null : errorKind(kindWord);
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
        const kind = txt(s.errorKind);
        if (err) {
          $('statusSub').textContent = '';
          showErrorText(err, kind);
        }
        store.set({error: err, errorKind: kind});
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
      showErrorText(currentError(), store.state.errorKind);
    }
  });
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
  $('blockDisconnect').addEventListener('click', () => { if (!clientAway()) requestConnection(true); });
  $('tgProxyBtn').addEventListener('click', openTelegramProxy);

  return { connection, beginSwitch, switching, watchHomeFit, showErrorText, clientAway, clientBackHooks,
      poll, registerWinClose, applyState, toggle, currentError, errorFromEngine };
})();

/* ==== the status card: the power button's look, the state's captions, the block and tunnel cards ==== */
const StatusCard = (() => {
  const { $, icon } = Shared;
  const { T } = Lang;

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
  /* After the engine stopped with the kill switch on, the proxy still points at it: nothing gets
     out until a connection is ready again or the user disconnects. */
  const heldBlocked = state => state.blocked && state.page === 'error';
  /* Connected, and the client's check found that no server answers through the tunnel: the
     connection is up but does not work. "checking" and "ok" look like an ordinary connection. */
  const tunnelDown = state => state.page === 'connected' && state.tunnel === 'down';

  /* What the card shows follows from these alone; a reply that changes none of them (a tunnel
     check while not connected, say) leaves the card, and a caption of the moment on it, as it is. */
  const shown = { key: null };
  function render(state) {
    const key = [state.page, state.lang, heldBlocked(state), tunnelDown(state), state.page === 'error' && !!state.error].join('|');
    if (key === shown.key) return;
    shown.key = key;
    const look = stateLook(state.page);
    for (const id of ['screen', 'powerWrap']) {
      const e = $(id);
      e.classList.remove('connecting', 'connected', 'gone');
      if (look.cls) e.classList.add(look.cls);
    }
    $('bgGlow').style.opacity = String(look.glow);
    const blocked = heldBlocked(state), down = tunnelDown(state);
    let label = blocked ? 'Интернет заблокирован' : look.label, sub = look.sub;
    if (state.page === 'connected') {
      label = down ? 'Нет связи через VPN' : 'Подключено';
      sub = down ? 'VPN подключён, но серверы не отвечают' : 'Соединение защищено';
    }
    $('statusLabel').textContent = T(label);
    // a failure with a text of its own is told by the error card
    $('statusSub').textContent = state.page === 'error' && state.error ? '' : T(sub);
    const on = state.page === 'connected';
    $('tgBtnIcon').innerHTML = icon(on ? 'shield' : 'plane');
    $('tgBtnLabel').textContent = T(on ? 'Telegram защищён VPN' : 'Telegram прокси');
    $('blockCard').style.display = blocked ? 'block' : 'none';
    $('screen').classList.toggle('blocked', blocked);
    $('tunnelCard').style.display = down ? 'block' : 'none';
    $('screen').classList.toggle('tunnel-down', down);
  }
  store.subscribe(['page', 'blocked', 'tunnel', 'error', 'lang'], render);
  /* A caption of the moment in place of the state's own (a reconnect's attempt, a time-out); the
     next change of the state writes its own again. */
  function note(text) { $('statusSub').textContent = text; }

  /* ---- the connection timer */
  const clock = { since: 0, timer: null };   // when the page state last became connected; its 1000 ms repeat
  function pad2(n) { return n < 10 ? '0' + n : String(n); }
  function writeClock() {
    const secs = Math.max(0, Math.floor((Date.now() - clock.since) / 1000));
    $('timer').textContent = pad2(Math.floor(secs / 3600)) + ':' + pad2(Math.floor(secs / 60) % 60) + ':' + pad2(secs % 60);
  }
  /* The timer counts from the connect the client knows about (a reload or a window opened later
     does not start it at zero); without that the page's own moment of seeing it connected. */
  function followConnectTime(status) {
    const at = Number(status.connectedAt);
    if (!Number.isFinite(at) || at <= 0) return;
    const t = Math.min(at, Date.now());
    if (t === clock.since) return;
    clock.since = t;
    writeClock();
  }
  store.subscribe(['page', 'status'], (state, was) => {
    const on = state.page === 'connected';
    if ('page' in was && on !== (was.page === 'connected')) {
      clearInterval(clock.timer);
      clock.timer = null;
      if (on) {
        clock.since = Date.now();
        clock.timer = setInterval(writeClock, 1000);
      } else {
        $('timer').textContent = '00:00:00';
      }
    }
    if (on && 'status' in was) followConnectTime(state.status);
  });

  return { render, note, heldBlocked };
})();

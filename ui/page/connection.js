/* ==== the connection: which state word the page takes, and the user's connect and disconnect ==== */
/* The state word itself is store.state.page; this keeps what decides which word a status reply may
   move the page to (a click's echo, a switch under way) and asks the client to connect or not. */
const Connection = (() => {
  const { $, toast, api } = Shared;
  const { T } = Lang;
  const { note } = StatusCard;

  const connection = {
    get state() { return store.state.page; },   // the page state (read only: set through the store)
    get blocked() { return store.state.blocked; },
    get tunnel() { return store.state.tunnel; },
    connectT0: 0,            // time of the last connect click; 0 when none is pending
    disconnecting: false,    // a disconnect the user started is pending
    prevPollStatus: '',      // status word of the previous poll reply
    disconnectT0: 0,         // time of the user's last disconnect or cancel click
    failedPolls: 0,          // status polls in a row that got no usable answer
    lastClickT: 0,           // time of the last power-button or Retry click that was acted on
    switchingUntil: 0,       // a change of server, protocol or profile is reconnecting until then
    switchConnectAsked: false,   // ... and its connect has been asked for
  };
  const SWITCH_LIMIT_MS = 45000;
  // How long after a disconnect (or cancel) click a poll's "connecting" is still its echo.
  const CANCEL_ECHO_MS = 10000;
  // One intent per click: a second click on the power button (or a Retry) this soon after the
  // first is the rest of a double-click, not a wish to cancel or reconnect.
  const CLICK_SETTLE_MS = 500;

  const switching = () => connection.switchingUntil > Date.now();
  const isAway = word => word === 'gone' || word === 'refused';
  const clientAway = () => isAway(store.state.page);
  /* For views that reload what they show when the client answers again after it was gone. */
  const clientReturned = (state, was) => 'page' in was && isAway(was.page) && !isAway(state.page);
  function clickSettled() {
    const now = Date.now();
    if (now - connection.lastClickT < CLICK_SETTLE_MS) return false;
    connection.lastClickT = now;
    return true;
  }

  /* The patch that moves the page to a state word: a new state shows no failure of the old one. */
  function pagePatch(word) { return {page: word, error: '', errorKind: '', fault: ''}; }
  /* Whether a status word (unless forced) moves the page: false for the echoes of what the user
     did and for the steps of a switch under way. blocked: the kill switch holds the internet
     blocked, as the reply with the word says. */
  function admit(word, forced, blocked = store.state.blocked) {
    if (!forced) {
      if (switching()) {
        if (word === 'disconnected' || word === 'connecting') return false;   // the switch is under way
        if (word === 'connected' && !connection.switchConnectAsked) return false;   // the old connection, going
      }
      connection.switchingUntil = 0;
      const state = store.state.page;
      if (state === 'connecting' && word === 'disconnected') return false;  // a starting connect may still read as disconnected
      if (connection.disconnecting && word === 'connected') return false;   // echo of the state before the disconnect click
      if (connection.disconnecting && word === 'connecting' &&
          Date.now() - connection.disconnectT0 < CANCEL_ECHO_MS) return false;   // echo of a connect the user cancelled
      if (connection.disconnecting && word === 'error' && blocked &&
          Date.now() - connection.disconnectT0 < CANCEL_ECHO_MS) return false;   // echo of the block the user ended
      if (word !== 'connected') connection.disconnecting = false;
      if (word === 'error') connection.connectT0 = 0;   // the user's connect is over; what follows is the client's
      if (word === state) return false;
    }
    if (word === 'connected' && store.state.page !== 'connected') connection.connectT0 = 0;
    return true;
  }
  function applyState(word, forced) {
    word = typeof word === 'string' ? word : String(word == null ? '' : word);
    if (admit(word, forced)) store.set(pagePatch(word));
  }

  /* A change of server, protocol or profile while connected: the screen shows the reconnect for
     the whole switch (the "disconnected" in between is part of it, and so is the old connection's
     "connected" until the new connect has been asked for). */
  function beginSwitch() {
    connection.switchingUntil = Date.now() + SWITCH_LIMIT_MS;
    connection.switchConnectAsked = false;
    connection.disconnecting = false;
    connection.connectT0 = Date.now();
    applyState('connecting', true);
    note(T('Переподключаемся…'));
  }
  /* After a choice while connected: the client disconnects and connects again. */
  async function reconnectAfterChoice(withToast) {
    if (withToast) toast(T('Переподключаемся…'));
    beginSwitch();
    try { await api('/api/disconnect', {method: 'POST'}); } catch (e) { /* the connect still follows */ }
    setTimeout(() => {
      connection.switchConnectAsked = true;
      api('/api/connect', {method: 'POST'}).catch(() => {});
    }, 600);
  }
  /* A choice made now: reconnects when a connection is up (or a switch is under way). */
  const reconnectsNow = () => store.state.page === 'connected' || switching();

  /* The power button: connect; disconnect when connected; while connecting (the user's own connect
     or a reconnect by the client) it cancels. Nothing while the client is gone. */
  async function toggle() {
    if (clientAway() || !clickSettled()) return;
    await requestConnection(store.state.page === 'connected' || store.state.page === 'connecting');
  }
  /* The error card's Retry: the power button's connect, without opening the log. */
  function retryConnect() {
    const page = store.state.page;
    if (clientAway() || page === 'connecting' || page === 'connected' || !clickSettled()) return;
    requestConnection(false);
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
  /* The client stopped answering. */
  function clientGone(word) {
    connection.disconnecting = false;
    connection.connectT0 = 0;
    applyState(word, true);
  }

  $('powerWrap').addEventListener('click', toggle);
  $('blockDisconnect').addEventListener('click', () => { if (!clientAway()) requestConnection(true); });

  return { connection, switching, clientAway, clientReturned, pagePatch, admit, applyState,
      reconnectAfterChoice, reconnectsNow, toggle, retryConnect, clientGone };
})();

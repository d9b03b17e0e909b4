/* ==== the status poll: each reply of the client is one set of the store ==== */
const StatusPoll = (() => {
  const { readJSON, isObject, txt, api } = Shared;
  const { T } = Lang;
  const { loadIP } = IpCard;
  const { note } = StatusCard;
  const { connection, clientAway, clientGone, pagePatch, admit } = Connection;

  const CONNECT_TIMEOUT_MS = 42000;
  // After this many status polls in a row without an answer the page says the client is gone.
  const POLLS_BEFORE_GONE = 3;

  /* The profile a status reply names. */
  function maskOf(s) {
    const cc = typeof s.maskCountryCode === 'string' ? s.maskCountryCode : '';
    const name = s.maskName ? String(s.maskName) : 'Авто';
    const id = typeof s.maskId === 'string' && s.maskId ? s.maskId : (name === 'Авто' ? 'auto' : '');
    return {id, name, cc};
  }
  /* What a status reply changes. The client answering again after it was gone moves the page to
     its word whatever that is. */
  function patchOf(s) {
    const st = typeof s.status === 'string' ? s.status : '';
    const patch = {status: s, blocked: s.blocked === true, tunnel: typeof s.tunnel === 'string' ? s.tunnel : ''};
    const moves = admit(st, clientAway(), patch.blocked);
    if (moves) Object.assign(patch, pagePatch(st));
    if (s.maskName !== undefined) patch.mask = maskOf(s);
    if (s.protocol !== undefined) patch.proto = s.protocol;
    const page = moves ? st : store.state.page;
    if (st === 'error' && page === 'error') {
      patch.error = typeof s.err === 'string' ? s.err : (s.err == null ? '' : String(s.err));
      patch.errorKind = txt(s.errorKind);
      patch.fault = '';   // the connection's failure takes the card's place
    }
    const timedOut = page === 'connecting' && connection.connectT0 && Date.now() - connection.connectT0 > CONNECT_TIMEOUT_MS;
    if (timedOut) Object.assign(patch, pagePatch('error'));
    return {patch, st, timedOut};
  }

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
      if (connection.failedPolls >= POLLS_BEFORE_GONE && store.state.page !== word) clientGone(word);
    }
    if (s) try {
      connection.failedPolls = 0;
      const {patch, st, timedOut} = patchOf(s);
      store.set(patch);
      // A reconnect by the client counts its attempts; a connect the user asked for is an ordinary one.
      if (timedOut) note(T('Таймаут'));
      else if (st === 'connecting' && Number(s.reconnectAttempt) > 0 && !connection.connectT0) {
        note(T('Переподключение… попытка ') + String(s.reconnectAttempt));
      }
      if (st !== connection.prevPollStatus && (st === 'connected' || st === 'disconnected')) loadIP();
      connection.prevPollStatus = st;
    } catch { /* the screen keeps its last values */ }
    setTimeout(poll, store.state.page === 'connecting' ? 400 : 1200);
  }

  return { poll, maskOf };
})();

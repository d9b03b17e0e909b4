/* ==== the server list, the chosen server and the latencies, as the store holds them ==== */
const Servers = (() => {
  const { readJSON, isObject, txt, api } = Shared;
  const { T } = Lang;
  const { clientReturned } = Connection;

  const picks = {
    get listRead() { return store.state.serversRead; },
    loads: 0,                    // server list loads started; only the latest one is kept
    retryTimer: null,            // the next load while the service has not answered
  };
  /* How often the list is read again while the client could only offer its stand-in list. */
  const SERVERS_RETRY_MS = 20000;

  function srvName(s) { return txt(s && s.city) || txt(s && s.country) || T('Сервер'); }
  /* The client answers with a one-entry list of its own when the service cannot be reached. */
  function isStandInServerList(list) {
    if (list.length === 0) return true;
    if (list.length !== 1) return false;
    const keys = Object.keys(list[0]).sort().join(',');
    return keys === 'city,country,countryCode,host,id,isRecommended' && list[0].id === 'nl-1';
  }
  function scheduleServerRetry(read) {
    clearTimeout(picks.retryTimer);
    picks.retryTimer = read ? null : setTimeout(loadServers, SERVERS_RETRY_MS);
  }
  /* The chosen server and what the pill shows for it, from the stored choice and the list. */
  function choiceOf(st, servers) {
    let id = txt(st.selectedServerId);
    if (!id) {
      const rec = servers.find(s => s.isRecommended === true) || servers[0];
      id = rec ? txt(rec.id) : '';
    }
    if (!id && !servers.length) return {};
    const storedHost = txt(st.selectedServerHost);
    if (id === 'auto') return {server: {id, host: storedHost}, pill: {name: 'Авто', auto: true, cc: ''}};
    const s = servers.find(x => txt(x.id) === id) || (storedHost ? servers.find(x => txt(x.host) === storedHost) : null);
    // A stored choice the list does not hold (the service's list is not in yet): a connect uses
    // the stored host, so the pill names that host and no other server.
    if (!s && storedHost) return {server: {id, host: storedHost}, pill: {name: storedHost, auto: false, cc: ''}};
    const shown = s || servers[0];
    if (!shown) return {server: {id, host: store.state.server.host}};
    return {server: {id, host: txt(shown.host)}, pill: {name: srvName(shown), auto: false, cc: txt(shown.countryCode)}};
  }
  /* Reads the list and the stored choice. Runs at start-up, again while the service has not
     answered, when the client answers again after it was gone, when a connection is made and when
     the server panel opens. */
  async function loadServers() {
    const load = ++picks.loads;
    let list;
    try {
      const j = await readJSON(await api('/api/servers'));
      list = Array.isArray(j) ? j : (j && Array.isArray(j.servers)) ? j.servers : [];
    } catch (e) {
      if (load === picks.loads) { store.set({serversRead: false}); scheduleServerRetry(false); }
      return;
    }
    let st = {};
    try {
      const j = await readJSON(await api('/api/settings'));
      if (j && typeof j === 'object') st = j;
    } catch (e) { st = {}; }
    if (load !== picks.loads) return;   // a later load is kept
    const servers = list.filter(s => s && typeof s === 'object' && !Array.isArray(s));
    const read = !isStandInServerList(servers);
    scheduleServerRetry(read);
    const choice = choiceOf(st, servers);
    store.set({servers, serversRead: read, ...choice});
    if (choice.pill) pingServer();
  }
  /* The service answered for a new connection: a list read while it could not is stale. */
  store.subscribe(['page'], ({page, serversRead}) => { if (page === 'connected' && !serversRead) loadServers(); });
  store.subscribe(['page'], (state, was) => { if (clientReturned(state, was)) loadServers(); });

  async function pingHost(host) {
    try {
      const j = await readJSON(await api('/api/server-ping?host=' + encodeURIComponent(host)));
      return (j && typeof j.ms === 'number') ? j.ms : -1;
    } catch (e) { return null; }
  }
  /* The chosen server's latency, for the pill. */
  async function pingServer() {
    const host = store.state.server.host;
    if (!host) return;
    const ms = await pingHost(host);
    if (ms === null || host !== store.state.server.host || !store.state.pill) return;   // failed, or the choice moved on meanwhile
    store.set({pill: {...store.state.pill, ms: ms >= 0 ? ms : undefined}});
  }
  /* Every server's latency, for the list. */
  async function pingAllServers() {
    const list = store.state.servers.slice();
    const measured = await Promise.all(list.map(async s => [txt(s.host), await pingHost(txt(s.host))]));
    const pings = new Map(store.state.pings);
    for (const [host, ms] of measured) pings.set(host, ms === null ? -1 : ms);
    store.set({pings});
  }

  /* The server the automatic choice was sent with, by name, when the list holds it. */
  function autoChoiceName({server, servers}) {
    if (server.id !== 'auto' || !server.host) return '';
    const s = servers.find(x => txt(x.host) === server.host);
    return s ? srvName(s) : '';
  }
  /* A server of the Pro tier, for an account whose plan does not include it. */
  function proLocked(s) { return store.state.plan === true && txt(s && s.tier) === 'pro'; }
  /* The servers the automatic choice may take: all of them, but for a free plan not the Pro ones. */
  function autoCandidates() {
    const open = store.state.servers.filter(s => !proLocked(s));
    return open.length ? open : store.state.servers;
  }
  function bestPing() {
    let best = null;
    for (const s of autoCandidates()) {
      const ms = store.state.pings.get(txt(s.host));
      if (typeof ms === 'number' && ms >= 0 && (best === null || ms < best.ms)) best = {s: s, ms: ms};
    }
    return best;
  }

  /* The client answers with this stand-in when the service cannot be reached: it says nothing
     about the account, so the card must not read it as the free plan. */
  function isStandInSubscription(s) {
    return Object.keys(s).sort().join(',') === 'expiresAt,isActive,tier,trialEndsAt' &&
      s.tier === 'free' && s.isActive === true && s.expiresAt === null && s.trialEndsAt === null;
  }
  /* The plan an answer of the account says, for the server list's marks; an answer the client made
     up (the service was not reached) or none leaves the plan unknown, and nothing is marked. */
  function planOf(s) {
    if (!isObject(s) || isStandInSubscription(s)) return null;
    return !(txt(s.tier) === 'pro' && s.isActive !== false);
  }
  async function loadPlan() {
    let s = null;
    try { s = await readJSON(await api('/api/subscription')); } catch (e) { s = null; }
    store.set({plan: planOf(s)});
  }

  return { picks, srvName, loadServers, pingServer, pingAllServers, autoChoiceName, proLocked,
      autoCandidates, bestPing, isStandInSubscription, planOf, loadPlan };
})();

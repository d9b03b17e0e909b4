/* ==== traffic block ==== */
/* Rates and totals of this connection, read every second while connected. */
const Traffic = (() => {
  const { $, fmtBps, fmtBytes, readJSON, api } = Shared;

  async function pollTraffic() {
    if (store.state.page === 'connected') {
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

  store.subscribe(['page'], ({page}) => { $('trafficStats').style.display = page === 'connected' ? 'block' : 'none'; });

  return { pollTraffic };
})();

/* ==== the sheets opened from the settings: the domain tunnel and support; the other links ==== */
const SettingsSheets = (() => {
  const { $, toast, readJSON, isObject, txt, api, postJSON, openUrl, showPanel, panelReturn, openFromSettings,
      backFrom, panelOpen, el } = Shared;
  const { clientName, T } = Lang;
  const { BOT_URL } = AccountCard;
  const { afterSaveWord } = SettingsForm;

  /* ---- domain tunnel sheet */
  $('openSplit').addEventListener('click', async () => {
    openFromSettings('splitPanel');
    let groups;
    try {
      const j = await readJSON(await api('/api/domain-tunnel'));
      groups = isObject(j) && Array.isArray(j.groups) ? j.groups : [];
    } catch (e) { delete panelReturn.splitPanel; return; }      // the sheet stays closed
    const card = el('div', 'set-card');
    for (const g of groups) {
      if (!isObject(g)) continue;
      const row = el('label', 'set-item');
      const badge = el('span', 'set-item-ico split-badge', txt(g.badge));
      const text = el('div', 'set-item-text');
      const domains = Array.isArray(g.domains) ? g.domains.slice(0, 3).map(txt) : [];
      const title = el('div', 'set-item-title split-name', clientName('group', txt(g.id), txt(g.name)));
      title.setAttribute('data-id', txt(g.id));
      title.setAttribute('data-ru', txt(g.name));
      text.append(title, el('div', 'set-item-desc', domains.join(', ') + '…'));
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = g.enabled === true;
      box.setAttribute('data-id', txt(g.id));
      row.append(badge, text, box, el('span', 'set-toggle'));
      card.append(row);
    }
    $('splitGroups').replaceChildren(card);
    showPanel('splitPanel');
  });
  $('saveSplit').addEventListener('click', async () => {
    const ids = Array.from($('splitGroups').querySelectorAll('input[type=checkbox]'))
      .filter(b => b.checked).map(b => b.getAttribute('data-id'));
    try { await postJSON('/api/domain-tunnel', {enabled: ids}); } catch (e) { return; }
    backFrom($('splitPanel'));
    toast(T(afterSaveWord()));
  });
  /* The groups' names in the language chosen (the switches stay as the user set them). */
  store.subscribe(['lang'], () => {
    if (!panelOpen('splitPanel')) return;
    $('splitGroups').querySelectorAll('.split-name').forEach(t => {
      t.textContent = clientName('group', t.getAttribute('data-id'), t.getAttribute('data-ru'));
    });
  });

  /* ---- support sheet
     Only a message the service took is cleared: on any failure the text stays in the box, the sheet
     stays open and says so, and offers the text for copying and the bot as another way to write. */
  const support = { sending: false, failure: '' };
  function supportFailed(why) {
    support.failure = why;
    $('supportFailText').textContent = T(why);
    $('supportFail').classList.add('show');
  }
  $('openSupport').addEventListener('click', () => { openFromSettings('supportPanel'); showPanel('supportPanel'); });
  $('sendSupport').addEventListener('click', async () => {
    const msg = $('supportMsg').value.trim();
    if (!msg || support.sending) return;
    support.sending = true;
    $('sendSupport').disabled = true;
    $('supportFail').classList.remove('show');
    let r = null;
    try { r = await postJSON('/api/support', {message: msg}); } catch (e) { r = null; }
    support.sending = false;
    $('sendSupport').disabled = false;
    if (!r) return supportFailed('Сообщение не отправлено: нет связи с VELMO. Текст сохранён — отправьте ещё раз, когда VELMO запустится, или напишите боту.');
    if (!r.ok) return supportFailed('Сообщение не отправлено: сервис поддержки не ответил. Текст сохранён — отправьте ещё раз позже, скопируйте его или напишите боту.');
    $('supportMsg').value = '';
    backFrom($('supportPanel'));
    toast(T('Отправлено'));
  });
  $('supportMsg').addEventListener('input', () => $('supportFail').classList.remove('show'));
  new MutationObserver(() => { if (!$('supportFail').classList.contains('show')) support.failure = ''; })
    .observe($('supportFail'), {attributes: true, attributeFilter: ['class']});
  $('supportCopy').addEventListener('click', () => {
    const msg = $('supportMsg').value;
    if (navigator.clipboard) navigator.clipboard.writeText(msg).then(() => toast(T('Скопировано ✓')), () => {});
  });
  $('supportBot').addEventListener('click', () => {
    const msg = $('supportMsg').value.trim();
    const url = BOT_URL + (msg ? '?text=' + encodeURIComponent(msg) : '');
    openUrl(url).catch(() => { window.open(url, '_blank'); });
  });
  store.subscribe(['lang'], () => { if (support.failure) supportFailed(support.failure); });

  /* ---- other buttons and links */
  $('openData').addEventListener('click', () => { api('/api/open-data', {method: 'POST'}).catch(() => {}); });
  $('openSite').addEventListener('click', () => { window.open(store.state.site, '_blank'); });
  document.querySelectorAll('#setBody a.set-ext').forEach(a => a.addEventListener('click', e => {
    e.preventDefault();
    openUrl(a.href).catch(() => {});
  }));

  return {};
})();

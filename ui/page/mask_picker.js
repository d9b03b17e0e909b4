/* ==== the profile pill and its panel ==== */
const MaskPicker = (() => {
  const { $, setFlagImg, flagImg, readJSON, txt, api, postJSON, showPanel, hidePanel, panelOpen, el } = Shared;
  const { clientName, T } = Lang;
  const { reconnectAfterChoice, reconnectsNow } = Connection;

  const MASKS_STATIC = [
    {id: 'auto', name: 'Авто', countryCode: ''},
    {id: 'gosuslugi', name: 'Госуслуги', countryCode: 'RU'},
    {id: 'sber', name: 'Сбербанк', countryCode: 'RU'},
    {id: 'nalog', name: 'ФНС России', countryCode: 'RU'},
    {id: 'tinkoff', name: 'Тинькофф', countryCode: 'RU'},
    {id: 'yandex', name: 'Яндекс', countryCode: 'RU'},
    {id: 'vk', name: 'ВКонтакте', countryCode: 'RU'},
    {id: 'okru', name: 'Одноклассники', countryCode: 'RU'},
    {id: 'ozon', name: 'Озон', countryCode: 'RU'},
    {id: 'avito', name: 'Авито', countryCode: 'RU'},
    {id: 'ria', name: 'РИА Новости', countryCode: 'RU'},
    {id: 'cloudflare', name: 'Cloudflare', countryCode: 'US'},
    {id: 'spotify', name: 'Spotify', countryCode: 'SE'},
    {id: 'twitch', name: 'Twitch', countryCode: 'US'},
    {id: 'apple', name: 'Apple', countryCode: 'US'},
    {id: 'microsoft', name: 'Microsoft', countryCode: 'US'},
    {id: 'booking', name: 'Booking.com', countryCode: 'NL'},
    {id: 'sony', name: 'Sony', countryCode: 'JP'}
  ];

  /* The profile pill: the client's name for the profile, in the page's language. */
  function paintMaskPill({mask}) {
    if (!mask) return;
    $('maskLabel').textContent = mask.id === 'auto' || mask.name === 'Авто' ? T('Авто') : clientName('mask', mask.id, mask.name);
    setFlagImg($('maskFlagImg'), mask.cc);
    $('maskLabelStar').style.display = mask.cc ? 'none' : 'inline';
  }
  store.subscribe(['mask', 'lang'], paintMaskPill);

  const maskListShown = { list: null, activeId: '' };
  function renderMaskList(list, activeId) {
    maskListShown.list = list;
    maskListShown.activeId = activeId;
    const box = $('maskList');
    box.textContent = '';
    for (const m of list) {
      if (!m || typeof m !== 'object') continue;
      const id = txt(m.id), cc = txt(m.countryCode);
      const name = id === 'auto' ? T('Авто') : clientName('mask', id, txt(m.name));
      const row = el('button', 'mask-opt' + (id === activeId ? ' active' : ''));
      row.type = 'button';
      row.setAttribute('data-id', id);
      const slot = el('span', 'flag-slot');
      if (cc.length === 2) slot.append(flagImg(cc, 'slot-flag')); else slot.textContent = '✦';
      row.append(slot);
      row.append(el('span', 'mask-name', name));
      row.addEventListener('click', () => onSelectMask(id, txt(m.name), cc));
      box.append(row);
    }
  }
  /* The open panel's names in the language chosen. */
  store.subscribe(['lang'], () => {
    if (panelOpen('maskPanel') && maskListShown.list) renderMaskList(maskListShown.list, maskListShown.activeId);
  });

  async function onSelectMask(id, name, cc) {
    try { await postJSON('/api/mask', {maskId: id}); } catch (e) { return; }   // no answer: the panel stays
    hidePanel('maskPanel');
    store.set({mask: {id, name, cc}});
    if (reconnectsNow()) reconnectAfterChoice(false);
  }

  $('maskChip').addEventListener('click', async () => {
    const active = () => txt(store.state.status.maskId) || 'auto';
    renderMaskList(MASKS_STATIC, active());
    showPanel('maskPanel');
    try {
      const j = await readJSON(await api('/api/masks'));
      if (j && Array.isArray(j.masks)) renderMaskList(j.masks, active());
    } catch (e) { /* the built-in list stays */ }
  });

  return { MASKS_STATIC };
})();

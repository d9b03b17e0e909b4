/* ==== the pickers: the protocol, the server and the profile, by the names they share ==== */
const Pickers = (() => {
  const { swapText, restoreText } = Shared;
  const { picks, loadServers, isStandInSubscription, planOf } = Servers;
  const { paintServerPill } = ServerPill;
  const { renderServerList } = ServerList;
  const { MASKS_STATIC } = MaskPicker;

  return { swapText, restoreText, loadServers, isStandInSubscription, planOf, picks, MASKS_STATIC,
      paintServerPill, renderServerList };
})();

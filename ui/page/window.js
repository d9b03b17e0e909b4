/* ==== the app window's smallest size ==== */
const AppWindow = (() => {
  /* The home screen works down to a 320 × 568 view. The browser's app window takes no minimum size
     from its command line, so when the user makes it smaller the page sets it back to that size once
     the resizing has stopped. Only in the client's own window (a browser tab ignores resizeTo
     anyway), never while it is minimised, and never beyond the screen. */
  const MIN_VIEW = { width: 320, height: 568 };
  const windowSize = { timer: null };   // the wait for the resizing to stop

  function keepMinimumSize() {
    if (document.visibilityState === 'hidden' || !window.innerWidth || !window.innerHeight) return;
    // the window's frame (title bar, borders) in the same units as its outer size
    const frameW = Math.max(0, window.outerWidth - window.innerWidth);
    const frameH = Math.max(0, window.outerHeight - window.innerHeight);
    const w = Math.min(Math.max(window.outerWidth, MIN_VIEW.width + frameW), screen.availWidth || Infinity);
    const h = Math.min(Math.max(window.outerHeight, MIN_VIEW.height + frameH), screen.availHeight || Infinity);
    if (w > window.outerWidth || h > window.outerHeight) window.resizeTo(w, h);
  }
  function watchWindowSize() {
    if (new URLSearchParams(location.search).get('app') !== '1') return;
    window.addEventListener('resize', () => {
      clearTimeout(windowSize.timer);
      windowSize.timer = setTimeout(keepMinimumSize, 250);
    });
    keepMinimumSize();
  }

  return { watchWindowSize };
})();

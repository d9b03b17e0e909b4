/* ==== background animation ==== */
/* Dots drifting behind the screen, linked when near, brighter while connected and around the
   pointer; nothing is drawn inside the power button. */
const Background = (() => {
  const { $ } = Shared;

  const CFG = { count: 55, maxSpeed: 0.4, maxR: 1.2, linkDist: 110, dotAlpha: 0.18, linkAlpha: 0.06, hoverAlpha: 0.35 };
  const anim = { ctx: null, w: 0, h: 0, particles: null, pointer: null };

  function sizeCanvas() {
    const c = $('canvas');
    const dpr = window.devicePixelRatio || 1;
    anim.w = window.innerWidth;
    anim.h = window.innerHeight;
    c.width = Math.round(anim.w * dpr);
    c.height = Math.round(anim.h * dpr);
    anim.ctx = c.getContext('2d');
    anim.ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    if (!anim.particles) {
      anim.particles = [];
      for (let i = 0; i < CFG.count; i++) {
        anim.particles.push({
          x: Math.random() * anim.w, y: Math.random() * anim.h,
          vx: Math.random() * 0.4 - 0.2, vy: Math.random() * 0.4 - 0.2,
          r: 0.3 + Math.random() * (CFG.maxR - 0.3),
        });
      }
    }
  }
  function moveParticle(p) {
    const { w, h, pointer } = anim;
    p.x += p.vx;
    p.y += p.vy;
    if (p.x < 0) { p.x = 0; p.vx = -p.vx; } else if (p.x > w) { p.x = w; p.vx = -p.vx; }
    if (p.y < 0) { p.y = 0; p.vy = -p.vy; } else if (p.y > h) { p.y = h; p.vy = -p.vy; }
    if (pointer) {
      const dx = pointer.x - p.x, dy = pointer.y - p.y;
      if (dx * dx + dy * dy < 10000) { p.vx += dx * 0.0012; p.vy += dy * 0.0012; }
    }
    const sp = Math.hypot(p.vx, p.vy);
    if (sp > CFG.maxSpeed) { p.vx *= CFG.maxSpeed / sp; p.vy *= CFG.maxSpeed / sp; }
  }
  /* The power button's circle in window coordinates; the background draws nothing inside it, so
     neither the lines nor the pointer's glow cross the icon. */
  function powerHole() {
    const b = $('powerWrap');
    if (!b || !b.getClientRects().length || $('screen').inert) return null;
    const r = b.getBoundingClientRect();
    return { x: (r.left + r.right) / 2, y: (r.top + r.bottom) / 2, r: r.width / 2 + 2 };
  }
  function drawFrame() {
    const { ctx, w, h, particles: ps, pointer } = anim;
    const L = CFG.linkDist, L2 = L * L;
    ctx.restore();
    ctx.save();
    ctx.clearRect(0, 0, w, h);
    const hole = powerHole();
    if (hole) {
      ctx.beginPath();
      ctx.rect(0, 0, w, h);
      ctx.arc(hole.x, hole.y, hole.r, 0, Math.PI * 2, true);
      ctx.clip('evenodd');
    }
    const base = store.state.page === 'connected' ? CFG.linkAlpha * 2.5 : CFG.linkAlpha;
    ctx.strokeStyle = '#fff';
    ctx.lineWidth = 0.5;
    const n = ps.length;
    for (let i = 0; i < n; i++) {
      const a = ps[i];
      moveParticle(a);
      for (let j = i + 1; j < n; j++) {
        const b = ps[j];
        const dx = a.x - b.x, dy = a.y - b.y;
        const d2 = dx * dx + dy * dy;
        if (d2 >= L2) continue;
        let alpha = (1 - Math.sqrt(d2) / L) * base;
        if (pointer) {
          const ta = Math.hypot(a.x - pointer.x, a.y - pointer.y);
          const tb = Math.hypot(b.x - pointer.x, b.y - pointer.y);
          const td = ta < tb ? ta : tb;
          if (td < L) alpha = Math.max(alpha, (1 - td / L) * CFG.hoverAlpha);
        }
        ctx.globalAlpha = alpha;
        ctx.beginPath();
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(b.x, b.y);
        ctx.stroke();
      }
    }
    ctx.fillStyle = '#fff';
    for (const p of ps) {
      let alpha = CFG.dotAlpha;
      if (pointer) {
        const d = Math.hypot(p.x - pointer.x, p.y - pointer.y);
        if (d < L) alpha += (1 - d / L) * 0.17;
      }
      ctx.globalAlpha = alpha;
      ctx.beginPath();
      ctx.arc(p.x, p.y, p.r, 0, Math.PI * 2);
      ctx.fill();
    }
    ctx.globalAlpha = 1;
  }
  function animationFrame() {
    drawFrame();
    requestAnimationFrame(animationFrame);
  }
  function startAnimation() {
    sizeCanvas();
    window.addEventListener('resize', sizeCanvas);
    document.addEventListener('pointermove', e => { anim.pointer = { x: e.clientX, y: e.clientY }; }, { passive: true });
    document.addEventListener('mouseout', e => { if (!e.relatedTarget) anim.pointer = null; });
    document.documentElement.addEventListener('pointerleave', () => { anim.pointer = null; });
    requestAnimationFrame(animationFrame);
  }

  return { startAnimation, anim, CFG };
})();

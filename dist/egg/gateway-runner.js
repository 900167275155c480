// Placeholder arcade game: a packet runs along the gateway line.
(() => {
  const canvas = document.getElementById("game");
  const ctx = canvas.getContext("2d");
  let x = 0;
  function frame() {
    canvas.width = innerWidth;
    canvas.height = innerHeight;
    ctx.fillStyle = "#0f0";
    ctx.fillRect(x, canvas.height / 2, 12, 12);
    x = (x + 4) % canvas.width;
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
})();

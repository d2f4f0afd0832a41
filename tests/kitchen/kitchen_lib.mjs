// What the kitchen's end-to-end tests share: the shape of a raw ticket.

// The ESC/POS raster stream of the ticket page: initialise, GS v 0 bands, feed, cut.
export function isTicket(bytes) {
  const tail = [0x1b, 0x64, 0x05, 0x1d, 0x56, 0x42, 0x00];
  if (bytes.length < 17 || bytes[0] !== 0x1b || bytes[1] !== 0x40) return false;
  if (!tail.every((b, i) => bytes[bytes.length - 7 + i] === b)) return false;
  let at = 2;
  while (at < bytes.length - 7) {
    if (bytes[at] !== 0x1d || bytes[at + 1] !== 0x76 || bytes[at + 2] !== 0x30) return false;
    const w = bytes[at + 4] | (bytes[at + 5] << 8);
    const h = bytes[at + 6] | (bytes[at + 7] << 8);
    if (w !== 72) return false;  // 80 mm paper: 576 dots
    at += 8 + w * h;
  }
  return at === bytes.length - 7;
}


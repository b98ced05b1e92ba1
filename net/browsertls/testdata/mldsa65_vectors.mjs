// Prints ML-DSA-65 signatures made by the @noble/post-quantum package (pure ML-DSA,
// empty context), one case per line: "publicKey message signature" in hex, the
// message "-" when empty.
//   node mldsa65_vectors.mjs <node_modules dir> <count> <seed text>
// Key seeds, messages and the signer's randomness come from SHA-256 over the seed
// text and the case number, so a run is reproducible. Message lengths cycle through
// 0, 1, 64 (what a REALITY server signs), 200 and 1000 bytes.
import { createHash } from 'node:crypto';
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const [dir, countText, seedText] = process.argv.slice(2);
const mod = await import(pathToFileURL(path.join(dir, '@noble/post-quantum/ml-dsa.js')).href);
const dsa = mod.ml_dsa65;
const hex = (b) => (b.length === 0 ? '-' : Buffer.from(b).toString('hex'));
const derive = (label, i, n) => {
  const out = new Uint8Array(n);
  for (let off = 0, k = 0; off < n; off += 32, k++) {
    const block = createHash('sha256').update(`${seedText}/${label}/${i}/${k}`).digest();
    out.set(block.subarray(0, Math.min(32, n - off)), off);
  }
  return out;
};
const lengths = [0, 1, 64, 200, 1000];

for (let i = 0; i < Number(countText); i++) {
  const { publicKey, secretKey } = dsa.keygen(derive('key', i, 32));
  const msg = derive('msg', i, lengths[i % lengths.length]);
  const sig = dsa.sign(msg, secretKey, { extraEntropy: derive('rnd', i, 32) });
  if (!dsa.verify(sig, msg, publicKey)) throw new Error(`case ${i} does not verify`);
  console.log([publicKey, msg, sig].map(hex).join(' '));
}

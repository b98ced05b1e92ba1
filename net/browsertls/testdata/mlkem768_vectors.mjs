// Prints ML-KEM-768 known-answer cases computed by the @noble/post-quantum package,
// one case per line: "d z m ek dk ct ss badct badss" in hex.
//   node mlkem768_vectors.mjs <node_modules dir> <count> <seed hex>
// The inputs d, z, m and the tampered ciphertext come from SHA-256 over the seed and
// the case number, so a run is reproducible. "badss" is the implicit-rejection key
// returned for "badct" (the ciphertext with byte i%1088 flipped).
import { createHash } from 'node:crypto';
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const [dir, countText, seedHex] = process.argv.slice(2);
const mod = await import(pathToFileURL(path.join(dir, '@noble/post-quantum/ml-kem.js')).href);
const kem = mod.ml_kem768;
const hex = (b) => Buffer.from(b).toString('hex');
const derive = (label, i) =>
  new Uint8Array(createHash('sha256').update(`${seedHex}/${label}/${i}`).digest());

for (let i = 0; i < Number(countText); i++) {
  const d = derive('d', i), z = derive('z', i), m = derive('m', i);
  const seed = new Uint8Array(64);
  seed.set(d, 0);
  seed.set(z, 32);
  const { publicKey, secretKey } = kem.keygen(seed);
  const { cipherText, sharedSecret } = kem.encapsulate(publicKey, m);
  const bad = new Uint8Array(cipherText);
  bad[i % bad.length] ^= 1 << (i % 8);
  const badss = kem.decapsulate(bad, secretKey);
  console.log([d, z, m, publicKey, secretKey, cipherText, sharedSecret, bad, badss].map(hex).join(' '));
}
